#include "core/host_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace marlinth {
namespace ip = boost::asio::ip;

namespace {

bool isLinkLocalV4(const ip::address_v4& address) {
    const auto bytes = address.to_bytes();
    return bytes[0] == 169 && bytes[1] == 254;
}

}  // namespace

bool isHostAddress(std::string_view address) {
    // The scope suffix of an IPv6 address names an interface of this machine,
    // which the parser would try to resolve; the address alone decides here.
    const std::string bare(address.substr(0, address.find('%')));
    boost::system::error_code ec;
    ip::address parsed = ip::make_address(bare, ec);
    if (ec)
        return false;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        parsed = ip::make_address_v4(ip::v4_mapped, parsed.to_v6());
    if (parsed.is_v4())
        return !parsed.is_loopback() && !isLinkLocalV4(parsed.to_v4());
    return !parsed.is_loopback() && !parsed.to_v6().is_link_local();
}

std::optional<std::string> chooseHostAddress(const std::vector<NetworkInterface>& interfaces) {
    for (const auto& networkInterface : interfaces)
        for (const auto& address : networkInterface.addresses)
            if (isHostAddress(address))
                return address;
    return std::nullopt;
}

}  // namespace marlinth
