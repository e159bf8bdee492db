#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/print_ips.hpp"

namespace marlinth {

// False for loopback and link-local addresses and for text that is no numeric
// address; true for every other IPv4 or IPv6 address. An IPv4 address written
// as IPv6 ("::ffff:127.0.0.1") counts as the IPv4 address it holds.
bool isHostAddress(std::string_view address);

// The first qualifying address of the first interface that has one, in listing
// order, whatever its family; nullopt when no interface has one. The address
// is returned as listed.
std::optional<std::string> chooseHostAddress(const std::vector<NetworkInterface>& interfaces);

}  // namespace marlinth
