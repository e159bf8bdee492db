// The interface listing of POSIX systems, with no toolkit: getifaddrs, which
// gives one entry per address (and one without an address per interface).
#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include "shared/print_ips.hpp"

namespace marlinth {
namespace {

std::string numericText(const sockaddr* address) {
    const socklen_t size =
        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return text;
}

}  // namespace

std::vector<NetworkInterface> listNetworkInterfaces() {
    ifaddrs* listed = nullptr;
    if (getifaddrs(&listed) != 0)
        throw std::system_error(errno, std::generic_category(), "getifaddrs");
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(listed, freeifaddrs);

    // An interface's entries need not be adjacent: group them by name, in the
    // order each name first appears.
    std::vector<NetworkInterface> interfaces;
    for (const ifaddrs* entry = listed; entry; entry = entry->ifa_next) {
        const std::string name = entry->ifa_name ? entry->ifa_name : "";
        auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&](const NetworkInterface& i) { return i.name == name; });
        if (found == interfaces.end())
            found = interfaces.insert(interfaces.end(), NetworkInterface{name, {}});
        const sockaddr* address = entry->ifa_addr;
        if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
            continue;
        if (std::string text = numericText(address); !text.empty())
            found->addresses.push_back(std::move(text));
    }
    return interfaces;
}

}  // namespace marlinth
