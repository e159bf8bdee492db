#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/secret_file.hpp"

namespace marlinth {
namespace {

// Owner reads and writes, the group (the service's) reads.
constexpr mode_t newFileMode = 0640;
// The package's /etc/marlinth: the owner writes, the group reads, and the
// setgid bit gives each file made in it the folder's group.
constexpr mode_t newFolderMode = 02750;
constexpr char serviceGroup[] = "marlinth";

[[noreturn]] void fail(std::string_view doing, const std::string& path, int error) {
    throw SecretFileError(std::string(doing) + " " + path + ": " + std::strerror(error));
}

// A descriptor closed when it goes; close() reports what a delayed write error left.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

void writeAll(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            fail("cannot write", path, errno);
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Written to disk, then closed: a key that is printed must also be in the file.
void finish(Descriptor& file, const std::string& path) {
    if (::fsync(file.get()) != 0 || file.close() != 0)
        fail("cannot write", path, errno);
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new name in a directory lasts only once the directory is on disk too.
void syncDirectoryOf(const std::string& path) {
    const Descriptor directory(
        ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid())
        ::fsync(directory.get());
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Takes the new file away again unless the replacement went through.
class Leftover {
public:
    explicit Leftover(std::string path) : path_(std::move(path)) {}
    ~Leftover() {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    Leftover(const Leftover&) = delete;
    Leftover& operator=(const Leftover&) = delete;
    void keep() noexcept { path_.clear(); }

private:
    std::string path_;
};

std::string userName(uid_t uid) {
    const passwd* user = ::getpwuid(uid);
    return user ? user->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
    const group* found = ::getgrgid(gid);
    return found ? found->gr_name : std::to_string(gid);
}

}  // namespace

std::optional<std::string> makeSecretFolder(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0)
        return std::nullopt;
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    if (ec)
        fail("cannot make the folder", parent.string(), ec.value());
    // Closed to others from the start; opened to the group once it has the right one.
    if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            return std::nullopt;
        fail("cannot make the folder", path, errno);
    }
    const group* service = ::getgrnam(serviceGroup);
    if (service && ::chown(path.c_str(), static_cast<uid_t>(-1), service->gr_gid) != 0)
        fail("cannot give the group marlinth to", path, errno);
    if (::chmod(path.c_str(), newFolderMode) != 0 || ::stat(path.c_str(), &status) != 0)
        fail("cannot set the mode of", path, errno);
    std::string said = "Made the folder " + path + " (" + userName(status.st_uid) + ":" +
                       groupName(status.st_gid) + ", mode " + modeText(status.st_mode) +
                       ", as the Debian package makes /etc/marlinth).\n";
    if (!service)
        said +=
            "The installed service reads it through the group marlinth, which this machine "
            "lacks; for the service, as root: groupadd --system marlinth && chgrp -R "
            "marlinth " +
            path + "\n";
    return said;
}

std::string readSecretFile(const std::string& path) {
    if (auto text = readSecretFileIfPresent(path))
        return std::move(*text);
    fail("cannot read", path, ENOENT);
}

std::optional<std::string> readSecretFileIfPresent(const std::string& path) {
    // Checked on the open file, so that what is checked is what is read.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid() && errno == ENOENT)
        return std::nullopt;
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0)
        fail("cannot read", path, errno);
    if (!S_ISREG(status.st_mode))
        throw SecretFileError("cannot read " + path + ": not a regular file");
    if (status.st_mode & S_IRWXO)
        throw SecretFileError(path + " is open to other users (mode " + modeText(status.st_mode) +
                              "), but device keys must be for its owner and group only; mend it "
                              "with: chmod o-rwx " +
                              path);
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("cannot read", path, errno);
        if (got == 0)
            return text;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

void appendToSecretFile(const std::string& path, std::string_view text) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    const bool created = !file.valid() && errno == ENOENT;
    if (created) {
        file = Descriptor(
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, newFileMode));
        // The umask may have taken bits away: the mode is set as meant.
        if (file.valid() && ::fchmod(file.get(), newFileMode) != 0)
            fail("cannot set the mode of", path, errno);
    }
    if (!file.valid())
        fail("cannot write", path, errno);
    writeAll(file.get(), text, path);
    finish(file, path);
    if (created)
        syncDirectoryOf(path);
}

void replaceSecretFile(const std::string& path, std::string_view text) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        fail("cannot read", path, errno);
    // Beside it: a rename replaces a file in one step only within one file system.
    std::string temporary = path + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid())
        fail("cannot write a new file beside", path, errno);
    Leftover leftover(temporary);
    struct stat made {};
    if (::fstat(file.get(), &made) != 0)
        fail("cannot write", temporary, errno);
    // The service reads the file through its group: the new one must keep it.
    if ((made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
        ::fchown(file.get(), status.st_uid, status.st_gid) != 0)
        fail("cannot give the new file the owner and group of", path, errno);
    if (::fchmod(file.get(), status.st_mode & 07777) != 0)
        fail("cannot give the new file the mode of", path, errno);
    writeAll(file.get(), text, temporary);
    finish(file, temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        fail("cannot replace", path, errno);
    leftover.keep();
    syncDirectoryOf(path);
}

}  // namespace marlinth
