#pragma once

#include <span>
#include <string>

namespace marlinth {

// A new device key: 32 bytes from the system's random generator (getrandom,
// or BCryptGenRandom on Windows) as 43 characters of base64url. Throws
// std::system_error when the system gives none.
std::string randomDeviceKey();

// bytes in the URL-safe base64 alphabet (A-Z a-z 0-9 - _) without padding:
// a key fits in a path or a query as it is.
std::string base64Url(std::span<const unsigned char> bytes);

}  // namespace marlinth
