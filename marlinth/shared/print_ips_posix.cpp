// The interface listing of Linux (and other POSIX systems): getifaddrs, which
// lists each interface's addresses, grouped here by interface in the order
// in which the system first names each.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include "shared/print_ips.hpp"

namespace marlinth {
namespace {

struct AddressListFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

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
    ifaddrs* first = nullptr;
    if (getifaddrs(&first) != 0)
        throw std::system_error(errno, std::generic_category(), "getifaddrs");
    const std::unique_ptr<ifaddrs, AddressListFree> list(first);

    std::vector<NetworkInterface> interfaces;
    for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
        // Few interfaces: a search per entry costs nothing.
        auto listed = std::find_if(
            interfaces.begin(), interfaces.end(),
            [&](const NetworkInterface& known) { return known.name == entry->ifa_name; });
        if (listed == interfaces.end())
            listed = interfaces.insert(listed, {entry->ifa_name, {}});
        const sockaddr* address = entry->ifa_addr;
        if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
            continue;
        if (std::string text = numericText(address); !text.empty())
            listed->addresses.push_back(std::move(text));
    }
    return interfaces;
}

}  // namespace marlinth
