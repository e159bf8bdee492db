#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marlinth {

// A file of secrets (the device keys) that cannot be read, trusted, parsed or
// written. what() names the file and says why; it never quotes the file.
struct SecretFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Paths are UTF-8. Each function throws SecretFileError.

// The whole content of the file at path. On Linux a file that others than
// its owner and group may use (any of S_IRWXO) is refused, as ssh refuses
// such a private key, with the chmod that mends it.
std::string readSecretFile(const std::string& path);
// The same, or nothing when there is no file at path.
std::optional<std::string> readSecretFileIfPresent(const std::string& path);

// Appends text to the file at path and flushes it to disk. A missing file is
// created for its owner and group only (mode 0640, whatever the umask); on
// Windows its folder too.
void appendToSecretFile(const std::string& path, std::string_view text);

#ifndef _WIN32
// Makes the folder at path, and its parents, when it is missing, as the
// Debian package makes /etc/marlinth: mode 2750 whatever the umask (its
// owner writes, its group reads, and files made in it take that group),
// the group "marlinth", through which the installed service reads, when
// this machine has it. Returns what to tell whoever ran the command, or
// nothing when the folder was there.
std::optional<std::string> makeSecretFolder(const std::string& path);
#endif

// Replaces the content of the file at path with text in one step for every
// reader: text goes to a new file beside it with the same mode, owner and
// group (on Windows, access rights), flushed to disk, which then takes its
// place.
void replaceSecretFile(const std::string& path, std::string_view text);

}  // namespace marlinth
