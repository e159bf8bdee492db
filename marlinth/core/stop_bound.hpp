#pragma once

#include <chrono>

namespace marlinth {

// How long a stop waits for the devices to finish their closing handshake
// before it drops those that have not.
inline constexpr std::chrono::seconds stopBound{5};

// What a service manager is told to allow a stop: the bound, the further
// second in which the channel closes, and room to spare. The systemd unit's
// TimeoutStopSec=8s says the same; on Windows it is the stop's wait hint.
inline constexpr std::chrono::milliseconds serviceStopAllowance{8000};
static_assert(serviceStopAllowance > stopBound + std::chrono::seconds{1});

}  // namespace marlinth
