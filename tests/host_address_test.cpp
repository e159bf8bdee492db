/*
 * Pins down by tables which addresses count as a host address. isHostAddress judges one address
 * text, and chooseHostAddress takes a list of interfaces and gives the first address that passes,
 * or nullopt. The interfaces are written out by hand, so the results do not depend on the network
 * of the machine that runs the tests.
 */
#include "core/host_address.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace marlinth {
namespace {

TEST(HostAddressTest, FirstInterfaceWithAnAddressGivesItsFirstAddress) {
    struct Case {
        const char* name;
        std::vector<NetworkInterface> interfaces;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no interfaces", {}, std::nullopt},
        {"interfaces without addresses", {{"eth0", {}}, {"wlan0", {}}}, std::nullopt},
        {"loopback and link-local only",
         {{"lo", {"127.0.0.1", "::1"}}, {"eth0", {"169.254.10.3", "fe80::1c2:3ff:fe45:6789%eth0"}}},
         std::nullopt},
        {"one IPv4 address", {{"eth0", {"192.168.1.20"}}}, "192.168.1.20"},
        {"the interface listed first wins",
         {{"lo", {"127.0.0.1"}}, {"wlan0", {"10.0.0.7"}}, {"eth0", {"192.168.1.20"}}},
         "10.0.0.7"},
        {"an earlier interface that is down is skipped",
         {{"eth0", {}}, {"wlan0", {"10.0.0.7"}}},
         "10.0.0.7"},
        {"IPv6 listed first is taken over a later IPv4",
         {{"eth0", {"2001:db8::20", "192.168.1.20"}}},
         "2001:db8::20"},
        {"the first address after the filtered ones",
         {{"eth0", {"fe80::1%eth0", "169.254.1.1", "192.168.1.20", "10.0.0.7"}}},
         "192.168.1.20"},
        {"an interface with only filtered addresses counts as none",
         {{"eth0", {"fe80::1%eth0"}}, {"eth1", {"2001:db8::1"}}},
         "2001:db8::1"},
    };
    for (const auto& [name, interfaces, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(chooseHostAddress(interfaces), expected);
    }
}

TEST(HostAddressTest, LoopbackAndLinkLocalAreNoHostAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.20", true},
        {"10.0.0.1", true},
        {"169.253.255.255", true},
        {"169.255.0.1", true},
        {"2001:db8::1", true},
        {"fd12:3456:789a::1", true},
        {"fec0::1", true},  // just past fe80::/10
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"169.254.0.1", false},
        {"169.254.255.254", false},
        {"::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fe80::1%eth0", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:169.254.3.4", false},
        {"::ffff:192.168.1.20", true},
        {"", false},
        {"not an address", false},
    };
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(isHostAddress(address), expected);
    }
}

}  // namespace
}  // namespace marlinth
