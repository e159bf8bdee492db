#pragma once

#include <chrono>

namespace marlinth {

// How long a stop waits for the devices to finish their closing handshake
// before it drops those that have not.
inline constexpr std::chrono::seconds stopBound{5};

}  // namespace marlinth
