#include "core/atomic_file.hpp"

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace marlinth {
namespace fs = std::filesystem;

namespace {

// A name of the same folder, so that the rename stays on one file system; a
// random part, so that a leftover of an interrupted run is never in the way.
fs::path temporaryBeside(const fs::path& path) {
    std::random_device random;
    std::string name = ".";
    name += path.filename().string();
    for (int part = 0; part < 2; ++part) name.append(".").append(std::to_string(random()));
    name += ".tmp";
    return path.parent_path() / name;
}

[[noreturn]] void failWith(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

#ifdef _WIN32

void writeNew(const fs::path& path, std::string_view contents, FileAccess) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        failWith(EIO, "create " + path.string());
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) {
        std::error_code ignored;
        fs::remove(path, ignored);
        failWith(EIO, "write " + path.string());
    }
}

#else

void writeNew(const fs::path& path, std::string_view contents, FileAccess access) {
    const mode_t mode = access == FileAccess::ownerOnly       ? 0600
                        : access == FileAccess::ownerAndGroup ? 0640
                                                              : 0644;
    // O_EXCL: a file of ours, never one someone placed (or linked) there. The
    // umask can only narrow 0600, so a key is never readable by others, not
    // even before the fchmod that sets its mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        failWith(errno, "create " + path.string());
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (std::size_t written = 0; error == 0 && written < contents.size();) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            written += static_cast<std::size_t>(n);
    }
    // On disk before the rename makes it the file: a crash leaves old or new.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        failWith(error, "write " + path.string());
    }
}

#endif

}  // namespace

void writeFileAtomically(const fs::path& path, std::string_view contents, FileAccess access) {
    const fs::path temporary = temporaryBeside(path);
    writeNew(temporary, contents, access);  // leaves nothing behind when it throws
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::system_error(ec, "replace " + path.string());
    }
}

}  // namespace marlinth
