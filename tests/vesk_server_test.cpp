#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/relay_fixture.hpp"

namespace {
namespace json = boost::json;
using namespace marlinth::test;
using vesk::VeskClient;

// Clients relay "ORDER" to everyone else; the test sees the callbacks in order.
class VeskServerTest : public RelayFixture {
protected:
    VeskServerTest() {
        onRelay([this] {
            server_->connectCallback = [this](const std::shared_ptr<VeskClient>& client) {
                events_.push_back("connect " + client->id() +
                                  (server_->clientsById().contains(client->id()) ? " listed" : ""));
                clients_.push_back(client);
                client->onEvent("ORDER", [this, client = client.get()](const json::value& data) {
                    server_->broadcastFrom(*client, "ORDER", data);
                });
            };
            server_->disconnectCallback = [this](const std::shared_ptr<VeskClient>& client) {
                events_.push_back("disconnect " + client->id() +
                                  (server_->clientsById().contains(client->id()) ? " listed" : ""));
            };
        });
    }
    ~VeskServerTest() override { detachCallbacks(); }

    std::shared_ptr<VeskClient> client(std::size_t index) {
        return onRelay([=, this] { return clients_.at(index); });
    }
    std::size_t connectedCount() {
        return onRelay([this] { return server_->clientsById().size(); });
    }

    std::vector<std::shared_ptr<VeskClient>> clients_;
    std::vector<std::string> events_;
};

TEST_F(VeskServerTest, BroadcastReachesEveryOtherClientInConnectOrder) {
    auto a = connectPeer(), b = connectPeer(), c = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    std::vector<std::string> order;
    onRelay([&] {
        for (const auto& client : clients_)
            client->onEvent("ORDER", [&, client = client.get()](const json::value& data) {
                server_->clientsById().forEach([&](const auto& each) {
                    if (each->id() != client->id())
                        order.push_back(each->id());
                });
                server_->broadcastFrom(*client, "ORDER", data);
            });
    });
    b.sendText(R"({"event":"ORDER","data":{"n":1}})");
    EXPECT_EQ(a.receiveText(), R"({"event":"ORDER","data":{"n":1}})");
    EXPECT_EQ(c.receiveText(), R"({"event":"ORDER","data":{"n":1}})");
    EXPECT_EQ(onRelay([&] { return order; }),
              (std::vector<std::string>{client(0)->id(), client(2)->id()}));

    // The sender never hears itself: its next message is the first it gets.
    a.sendText(R"({"event":"ORDER","data":2})");
    EXPECT_EQ(b.receiveText(), R"({"event":"ORDER","data":2})");
    EXPECT_EQ(c.receiveText(), R"({"event":"ORDER","data":2})");
    EXPECT_EQ(b.receiveText(100ms), std::nullopt);
}

TEST_F(VeskServerTest, BroadcastWithoutRecipientsSendsNothingAndCannotFail) {
    auto a = connectPeer();
    ASSERT_EQ(connectedCount(), 1u);
    onRelay([&] {
        const json::value unwritable = std::numeric_limits<double>::infinity();
        EXPECT_NO_THROW(server_->broadcastFrom(*clients_[0], "ORDER", unwritable));
    });
    auto b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    onRelay([&] { server_->broadcastFrom(*clients_[1], "ORDER", json::value("sentinel")); });
    EXPECT_EQ(a.receiveText(), R"({"event":"ORDER","data":"sentinel"})");
}

TEST_F(VeskServerTest, UnwritableDataFailsTheSenderAndReachesNobody) {
    auto a = connectPeer(), b = connectPeer();
    a.sendText(R"({"event":"ORDER","data":[1e400]})");
    EXPECT_TRUE(a.waitClosed());
    EXPECT_EQ(errorLines().size(), 1u);
    auto c = connectPeer();
    c.sendText(R"({"event":"ORDER","data":"sentinel"})");
    EXPECT_EQ(b.receiveText(), R"({"event":"ORDER","data":"sentinel"})");
}

TEST_F(VeskServerTest, DepartedSenderIsNoLongerExcluded) {
    auto a = connectPeer();
    {
        auto gone = connectPeer();
        ASSERT_EQ(connectedCount(), 2u);
    }
    ASSERT_TRUE(eventually([&] { return server_->clientsById().size() == 1; }));
    onRelay([&] { server_->broadcastFrom(*clients_[1], "ORDER", json::value(1)); });
    EXPECT_EQ(a.receiveText(), R"({"event":"ORDER","data":1})");
}

TEST_F(VeskServerTest, ClosingRecipientIsSkippedAndOthersStillReceive) {
    auto a = connectPeer(), b = connectPeer(), c = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    onRelay([&] {
        clients_[1]->close();  // b is leaving: sends to it now fail
        EXPECT_NO_THROW(server_->broadcastFrom(*clients_[0], "ORDER", json::value(3)));
    });
    EXPECT_EQ(c.receiveText(), R"({"event":"ORDER","data":3})");
    EXPECT_TRUE(b.waitClosed());
    EXPECT_EQ(b.receiveText(0ms), std::nullopt);
}

TEST_F(VeskServerTest, CallbacksSeeTheClientListedOnConnectAndGoneOnDisconnect) {
    std::string firstId, secondId;
    {
        auto a = connectPeer();
        firstId = client(0)->id();
    }
    auto b = connectPeer();
    secondId = client(1)->id();
    ASSERT_TRUE(eventually([&] { return events_.size() == 3; }));
    EXPECT_EQ(onRelay([&] { return events_; }),
              (std::vector<std::string>{"connect " + firstId + " listed", "disconnect " + firstId,
                                        "connect " + secondId + " listed"}));
    EXPECT_NE(firstId, secondId);
}

TEST_F(VeskServerTest, CallbacksAreReadWhenCalled) {
    auto early = connectPeer();
    std::vector<std::string> seen;
    onRelay([&] {
        server_->connectCallback = [&](const auto& c) {
            seen.push_back("late connect " + c->id());
        };
        server_->disconnectCallback = [&](const auto& c) {
            seen.push_back("late disconnect " + c->id());
        };
    });
    const auto earlyId = client(0)->id();
    early.close();
    ASSERT_TRUE(eventually([&] { return seen.size() == 1; }));
    EXPECT_EQ(onRelay([&] { return seen; }),
              std::vector<std::string>{"late disconnect " + earlyId});
}

TEST_F(VeskServerTest, NewcomerReceivesEveryEventRelayedAfterItsHandshake) {
    auto sender = connectPeer();
    for (int round = 0; round < 20; ++round) {
        auto newcomer = connectPeer();  // returns once its 101 has arrived
        const std::string event = R"({"event":"ORDER","data":)" + std::to_string(round) + "}";
        sender.sendText(event);
        EXPECT_EQ(newcomer.receiveText(), event);
    }
}

TEST_F(VeskServerTest, ReconnectingDeviceIsANewClientPlacedLast) {
    auto a = connectPeer();
    std::string oldId;
    {
        auto b = connectPeer();
        oldId = client(1)->id();
    }
    ASSERT_TRUE(eventually([&] { return server_->clientsById().size() == 1; }));
    auto b = connectPeer();
    std::vector<std::string> ids;
    onRelay(
        [&] { server_->clientsById().forEach([&](const auto& c) { ids.push_back(c->id()); }); });
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], client(0)->id());
    EXPECT_NE(ids[1], oldId);
}

TEST_F(VeskServerTest, RequestsThatAreNotUpgradesGet400WithAnEmptyBody) {
    const std::pair<const char*, std::string> cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"plain GET elsewhere", "GET /orders?id=3 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"POST upgrade",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"no key",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n"},
        {"malformed key",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n\r\n"},
        {"version 8",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"no Upgrade header",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"Upgrade list broken before its websocket token",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2 c, websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"HTTP/1.0",
         "GET / HTTP/1.0\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"not HTTP", "HELLO\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        const auto reply = rawExchange(port(), request);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");
    }
    auto peer = connectPeer();  // still accepting
    EXPECT_EQ(onRelay([&] { return clients_.size(); }), 1u);
    EXPECT_EQ(logLines().size(), std::size(cases));  // each refusal is reported once
}

TEST_F(VeskServerTest, UpgradeIsAcceptedOnAnyPathWithoutASubprotocol) {
    std::deque<WsPeer> peers;
    for (const char* target : {"/", "/relay", "/a/b/c?x=1&y=%20", "/?", "/ünïcode"}) {
        SCOPED_TRACE(target);
        auto& peer = peers.emplace_back(
            port(), PeerOptions{.target = target,
                                .headers = {{"Sec-WebSocket-Protocol", "chat, superchat"}}});
        EXPECT_EQ(peer.handshakeResponse().result_int(), 101);
        EXPECT_EQ(peer.handshakeResponse().count("Sec-WebSocket-Protocol"), 0u);
        EXPECT_EQ(peer.handshakeResponse().count("Sec-WebSocket-Extensions"), 0u);
    }
    EXPECT_EQ(connectedCount(), 5u);
}

TEST_F(VeskServerTest, CompressedMessagesArriveIntactWithinEachPeersAgreedWindow) {
    auto sender = connectPeer({.offerDeflate = true});
    auto wide = connectPeer({.offerDeflate = true});
    auto narrow = connectPeer({.offerDeflate = true, .serverWindowBits = 10});
    auto plain = connectPeer();
    const auto answerOf = [](WsPeer& peer) {
        return std::string(peer.handshakeResponse()["Sec-WebSocket-Extensions"]);
    };
    EXPECT_EQ(answerOf(wide).rfind("permessage-deflate", 0), 0u);
    EXPECT_NE(answerOf(wide).find("server_no_context_takeover"), std::string::npos);
    EXPECT_NE(answerOf(wide).find("client_no_context_takeover"), std::string::npos);
    EXPECT_NE(answerOf(narrow).find("server_max_window_bits=10"), std::string::npos);

    // Text that repeats 2 KiB back: compressed with a wider window than a peer
    // agreed to, it refers past the end of that peer's window.
    std::minstd_rand random(7);
    std::string block;
    while (block.size() < 2048) block.push_back(static_cast<char>('a' + random() % 26));
    // The sender compresses too: each of its messages is inflated on its own.
    for (int round = 0; round < 2; ++round) {  // nothing carries over between messages
        const std::string event =
            R"({"event":"ORDER","data":")" + block + block + std::to_string(round) + "\"}";
        sender.sendText(event);
        for (WsPeer* peer : {&wide, &narrow, &plain}) EXPECT_EQ(peer->receiveText(), event);
    }
}

}  // namespace
