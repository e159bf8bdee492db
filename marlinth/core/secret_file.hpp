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

// Replaces the content of the file at path with text in one step for every
// reader: text goes to a new file beside it with the same mode, owner and
// group (on Windows, access rights), flushed to disk, which then takes its
// place.
void replaceSecretFile(const std::string& path, std::string_view text);

}  // namespace marlinth
