// The interface listing of Windows: GetAdaptersAddresses, which lists every
// adapter (loopback included) with its unicast addresses in the system's order.
#include <system_error>

#include "shared/print_ips.hpp"

// Winsock 2 first, before the headers that would pull in the old one.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

namespace marlinth {
namespace {

std::string numericText(const SOCKET_ADDRESS& address) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address.lpSockaddr, address.iSockaddrLength, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return {};
    return text;
}

}  // namespace

std::vector<NetworkInterface> listNetworkInterfaces() {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between the size query and the call: ask again, a few times.
    std::vector<unsigned char> buffer(16u << 10);
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        result =
            GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                 reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        if (result == ERROR_BUFFER_OVERFLOW)
            buffer.resize(size);
    }
    if (result == ERROR_NO_DATA)
        return {};
    if (result != NO_ERROR)
        throw std::system_error(static_cast<int>(result), std::system_category(),
                                "GetAdaptersAddresses");

    std::vector<NetworkInterface> interfaces;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
        NetworkInterface& entry = interfaces.emplace_back();
        entry.name = adapter->AdapterName;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next)
            if (std::string text = numericText(unicast->Address); !text.empty())
                entry.addresses.push_back(std::move(text));
    }
    return interfaces;
}

}  // namespace marlinth
