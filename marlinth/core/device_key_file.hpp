#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_file.hpp"
#include "vesk/device_keys.hpp"

namespace marlinth {

// A device key file lists the devices that may connect, one "NAME KEY" a
// line, the two separated by spaces or tabs:
//
//   # The front counter
//   till-1  <the key: 43 characters of base64url, as --add-device-key makes them>
//
// Blank lines and lines whose first non-blank character is '#' are skipped;
// lines may end in CRLF. Every function here throws SecretFileError, whose
// what() names the file (and the line) but never quotes it: a line may hold
// a key.

// The entries of text, the content of the file at path (named in errors
// only). An error reads "PATH:LINE: what is wrong".
std::vector<vesk::DeviceKey> parseDeviceKeys(std::string_view text, const std::string& path);

// The keys listed in the file at path, read as readSecretFile reads (on
// Linux, a file open to others is refused) and parsed.
std::shared_ptr<const vesk::DeviceKeys> readDeviceKeyFile(const std::string& path);

// Lists the device name with a new random key in the file at path (created,
// for its owner and group only, when missing) and returns the key. Refuses a
// malformed name, a name listed already, and a file that cannot be read,
// parsed or written.
std::string addDeviceKey(const std::string& path, std::string_view name);

// Takes the lines of the device name out of the file at path, keeping every
// other line as it was, in one step for every reader (see
// replaceSecretFile). Refuses a name that is not listed.
void removeDeviceKey(const std::string& path, std::string_view name);

}  // namespace marlinth
