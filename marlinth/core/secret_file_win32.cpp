// The key file on Windows, through the wide API (paths are UTF-8 here). Who
// may read it is decided by the access rights that the file takes from its
// folder (%ProgramData%\Marlinth): they are not checked.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <windows.h>

#include "core/secret_file.hpp"
#include "shared/system_message.hpp"
#include "shared/utf16.hpp"

namespace marlinth {
namespace {

// The default argument is evaluated at the call, before building the message can disturb the last
// error. A caller that makes another system call first must save the code and pass it.
[[noreturn]] void fail(std::string_view doing, const std::string& path,
                       DWORD error = GetLastError()) {
    throw SecretFileError(std::string(doing) + " " + path + ": " + systemMessage(error));
}

// Owns one file handle. Validity is tested against INVALID_HANDLE_VALUE because CreateFileW
// reports failure with that, not with null.
class Handle {
public:
    explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
    ~Handle() {
        if (valid())
            CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    // Call it on a valid handle only; the reset keeps the destructor from closing the handle a
    // second time.
    void close() noexcept {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

void writeAll(const Handle& file, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit size, so a piece is at most 1 MiB: 2.5 MiB goes out as 1, 1 and
        // 0.5 MiB if each write is complete.
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!WriteFile(file.get(), text.data(), size, &written, nullptr))
            fail("cannot write", path);
        text.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get()))
        fail("cannot write", path);
}

// %ProgramData%\Marlinth exists once the service has run; a key may come first.
void createFolderOf(const std::wstring& path) {
    // Makes the last folder level only. The result is ignored: an existing folder fails too, and
    // one still missing makes the caller's CreateFileW fail.
    const auto separator = path.find_last_of(L"\\/");
    if (separator != std::wstring::npos && separator > 0)
        CreateDirectoryW(path.substr(0, separator).c_str(), nullptr);
}

}  // namespace

std::string readSecretFile(const std::string& path) {
    if (auto text = readSecretFileIfPresent(path))
        return std::move(*text);
    fail("cannot read", path, ERROR_FILE_NOT_FOUND);
}

std::optional<std::string> readSecretFileIfPresent(const std::string& path) {
    // Sharing reads, writes and deletion keeps this open handle from blocking an append or a
    // replacement.
    const Handle file(CreateFileW(utf16(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        // A missing folder counts as a missing file, not as an error.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        fail("cannot read", path, error);
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr))
            fail("cannot read", path);
        // A successful read of zero bytes is the end of the file.
        if (got == 0)
            return text;
        text.append(chunk, got);
    }
}

void appendToSecretFile(const std::string& path, std::string_view text) {
    const std::wstring wide = utf16(path);
    createFolderOf(wide);
    // With append access alone, each write lands at the end of the file; OPEN_ALWAYS creates the
    // file when it is missing.
    const Handle file(CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        fail("cannot write", path);
    writeAll(file, text, path);
}

void replaceSecretFile(const std::string& path, std::string_view text) {
    const std::wstring wide = utf16(path);
    // The name is fixed, so CREATE_ALWAYS overwrites what an interrupted run left there.
    const std::wstring temporary = wide + L".new";
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        fail("cannot write a new file beside", path);
    try {
        writeAll(file, text, path);
    } catch (...) {
        // Closed before the deletion, which would fail on a file still open without delete
        // sharing.
        file.close();
        DeleteFileW(temporary.c_str());
        throw;
    }
    // ReplaceFileW must open the new file itself, which this unshared handle would prevent.
    file.close();
    // ReplaceFileW keeps the replaced file's access rights and attributes.
    if (!ReplaceFileW(wide.c_str(), temporary.c_str(), nullptr, 0, nullptr, nullptr)) {
        // Saved first, since DeleteFileW may overwrite the last error.
        const DWORD error = GetLastError();
        DeleteFileW(temporary.c_str());
        fail("cannot replace", path, error);
    }
}

}  // namespace marlinth
