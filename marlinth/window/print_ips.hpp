#pragma once

#include <vector>

#include "core/host_address.hpp"

namespace marlinth {

// The machine's network interfaces in the platform's order, each with all of
// its addresses (every family) in the platform's order. Safe on any thread.
std::vector<NetworkInterface> listNetworkInterfaces();

}  // namespace marlinth
