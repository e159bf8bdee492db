#include <memory>
#include <string>
#include <system_error>
#include <tuple>

#include <gtest/gtest.h>

#include "support/relay_loop.hpp"
#include "support/ws_peer.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace {
using namespace marlinth::test;

// The fixed address and port: 0.0.0.0:3456, exclusive.
TEST(VeskServerPort, ListensOnPort3456AndRefusesASecondListener) {
    RelayLoop loop;
    auto server = loop.run(vesk::Vesk::createServer());
    EXPECT_EQ(loop.onRelay([&] { return server->localEndpoint(); }),
              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 3456));
    {
        WsPeer peer(3456);
        EXPECT_EQ(peer.handshakeResponse().result_int(), 101);
    }
    try {
        loop.run(vesk::Vesk::createServer());
        ADD_FAILURE() << "a second listener bound port 3456";
    } catch (const std::system_error& e) {
#ifdef _WIN32
        // SO_EXCLUSIVEADDRUSE: Windows answers WSAEADDRINUSE, Wine WSAEACCES.
        EXPECT_TRUE(e.code() == std::errc::address_in_use ||
                    e.code() == std::errc::permission_denied)
            << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("bind 0.0.0.0:3456: ", 0), 0u) << e.what();
#else
        EXPECT_EQ(std::string(e.what()), "bind 0.0.0.0:3456: Address already in use");
#endif
    }
    loop.onRelay([&] { server.reset(); });
}

// One address only, as --listen asks: the port stays 3456, no other address
// answers, and a failed bind names the address (IPv6 in brackets).
TEST(VeskServerPort, ListensOnTheGivenAddressOnly) {
    namespace ip = boost::asio::ip;
    const std::tuple<const char*, const char*, const char*> cases[] = {
        // address, another address of the same machine, the second bind's error
        {"127.0.0.1", "127.0.0.2", "bind 127.0.0.1:3456: Address already in use"},
        {"::1", "127.0.0.1", "bind [::1]:3456: Address already in use"},
    };
    for (const auto& [text, other, taken] : cases) {
        SCOPED_TRACE(text);
        vesk::ServerOptions options;
        options.listenAddress = ip::make_address(text);
        const ip::address& address = options.listenAddress;
        RelayLoop loop;
        std::shared_ptr<vesk::VeskServer> server;
        try {
            server = loop.run(vesk::Vesk::createServer(options));
        } catch (const std::system_error& e) {
            // A machine without IPv6 on its loopback cannot take this case.
            if (address.is_v6() && e.code() == std::errc::address_not_available)
                continue;
            throw;
        }
        EXPECT_EQ(loop.onRelay([&] { return server->localEndpoint(); }),
                  ip::tcp::endpoint(address, 3456));

        boost::asio::io_context context;
        const auto connects = [&](const ip::address& to) {
            ip::tcp::socket socket(context);
            boost::system::error_code ec;
            socket.connect({to, 3456}, ec);
            return !ec;
        };
        EXPECT_TRUE(connects(address));
#ifndef _WIN32  // 127.0.0.2 is this machine on Linux; not every Windows answers it
        EXPECT_FALSE(connects(ip::make_address(other)));
#else
        (void)other;
#endif
        try {
            loop.run(vesk::Vesk::createServer(options));
            ADD_FAILURE() << "a second listener bound " << text;
        } catch (const std::system_error& e) {
            const std::string expected = taken;
#ifdef _WIN32  // the reason is Windows' own (Wine says WSAEACCES)
            const std::string where = expected.substr(0, expected.find(": ") + 2);
            EXPECT_EQ(std::string(e.what()).rfind(where, 0), 0u) << e.what();
#else
            EXPECT_EQ(std::string(e.what()), expected);
#endif
        }
        loop.onRelay([&] { server.reset(); });
    }
}

}  // namespace
