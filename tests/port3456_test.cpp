#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "support/relay_loop.hpp"
#include "support/ws_peer.hpp"
#include "vesk_server_helper.hpp"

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

}  // namespace
