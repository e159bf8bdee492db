#pragma once

#include <string>
#include <vector>

namespace marlinth {

// One network interface as the platform lists it: its addresses in the
// platform's order, each in numeric text form ("192.168.1.20", "2001:db8::7").
struct NetworkInterface {
    std::string name;
    std::vector<std::string> addresses;
};

// The machine's network interfaces in the platform's order, each with all of
// its addresses (every family) in the platform's order. Safe on any thread.
// Qt's listing in the Qt window; elsewhere the system's, getifaddrs or
// GetAdaptersAddresses.
std::vector<NetworkInterface> listNetworkInterfaces();

}  // namespace marlinth
