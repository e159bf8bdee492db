#pragma once

#include <string>

namespace vesk::detail {

// A random version-4 UUID in its 36-character lower-case text form. The
// generator is seeded once per process; it is not a cryptographic one.
std::string drawClientId();

}  // namespace vesk::detail
