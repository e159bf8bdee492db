/*
 * Runs a live relay and checks how one client's messages are decoded, handled, answered and
 * refused, seen both from the relay's callbacks and from the bytes that reach the peer. The
 * fixture gives each connecting client its handlers, which record what they get in members that
 * the tests read back. State on the relay's side is mostly touched through onRelay or polled with
 * eventually, because a peer's send returns before the relay has handled the message. Tests
 * therefore call sync, or wait for a close or a disconnect, before they look at what was recorded.
 */
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/relay_fixture.hpp"

namespace {
namespace json = boost::json;
using namespace marlinth::test;

// Every client gets an "ORDER" handler that records its data and a "THROW"
// handler that fails.
class VeskClientTest : public RelayFixture {
protected:
    // The handlers are registered inside connectCallback, so a client that has handled an "ORDER"
    // is already in clients_.
    VeskClientTest() {
        onRelay([this] {
            server_->connectCallback = [this](const std::shared_ptr<vesk::VeskClient>& client) {
                clients_.push_back(client);
                client->onEvent<json::value>(
                    "ORDER", [this](const json::value& data) { handled_.push_back(data); });
                client->onEvent<json::value>("THROW", [](const json::value&) {
                    throw std::runtime_error("handler failed");
                });
            };
            server_->disconnectCallback = [this](const std::shared_ptr<vesk::VeskClient>& client) {
                // Counted by id, so that a second disconnect of the same client shows as 2 instead
                // of passing unnoticed.
                ++disconnects_[std::string(client->id())];
            };
        });
    }
    // The callbacks reach this class's members through this, and those members are gone before the
    // base destructor starts, so detaching has to happen here.
    ~VeskClientTest() override { detachCallbacks(); }

    // Returns a copy taken through onRelay, so the caller can inspect it while the relay goes on
    // recording.
    std::vector<json::value> handled() {
        return onRelay([this] { return handled_; });
    }

    // Sends sentinel and waits until the relay has handled it: every message
    // sent before it on that connection has been handled too.
    void sync(WsPeer& peer) {
        peer.sendText(R"({"event":"ORDER","data":"sentinel"})");
        // handled_ is shared by all connections and only its last element is looked at, so no
        // other peer may have an "ORDER" under way during the wait.
        ASSERT_TRUE(
            eventually([this] { return !handled_.empty() && handled_.back() == "sentinel"; }));
        // Takes the sentinel out again, so that tests can compare handled() with just their own
        // messages.
        onRelay([this] { handled_.pop_back(); });
    }

    // In order of connection and not erased on disconnect: clients_[0] is the first client of the
    // test, and the size is the number of connections so far.
    std::vector<std::shared_ptr<vesk::VeskClient>> clients_;
    std::vector<json::value> handled_;
    std::map<std::string, int> disconnects_;
};

TEST_F(VeskClientTest, FailedMessageWritesOneErrorLineClosesAndStopsHandling) {
    // Each frame fails at a different step: the frame type, the JSON parse, the shape of the
    // envelope, the type of "event", or the handler itself.
    const std::pair<const char*, std::string> cases[] = {
        {"binary", clientFrame(2, R"({"event":"ORDER"})")},
        {"not JSON", clientFrame(1, "{")},
        {"empty", clientFrame(1, "")},
        {"array", clientFrame(1, "[1]")},
        {"string", clientFrame(1, R"("ORDER")")},
        {"number", clientFrame(1, "42")},
        {"event absent", clientFrame(1, R"({"data":1})")},
        {"event null", clientFrame(1, R"({"event":null})")},
        {"event a number", clientFrame(1, R"({"event":5})")},
        {"event an object", clientFrame(1, R"({"event":{}})")},
        {"handler throws", clientFrame(1, R"({"event":"THROW"})")},
    };
    for (const auto& [name, badFrame] : cases) {
        SCOPED_TRACE(name);
        const auto errorsBefore = errorLines().size();
        auto peer = connectPeer();
        // The good message travels in the same segment; it must never be handled.
        peer.sendRaw(badFrame + clientFrame(1, R"({"event":"ORDER","data":"after"})"));
        ASSERT_TRUE(peer.waitClosed());
        EXPECT_EQ(peer.closeCode(), 0);  // a close frame without a status
        // Both sides grow by one per case, the third case waiting for 3 and 3, so this holds only
        // once the current connection's disconnect has been reported.
        ASSERT_TRUE(eventually([&] { return disconnects_.size() == clients_.size(); }));
        const auto errors = errorLines();
        // Exactly one more line: a second would mean that the failure was reported twice or that
        // the message after it failed too.
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_GT(errors.back().size(), std::string("Error: ").size());
        EXPECT_TRUE(handled().empty());
    }
    // The throwing handler is the last case, so the last line must carry its exception's text.
    EXPECT_NE(errorLines().back().find("handler failed"), std::string::npos);
}

TEST_F(VeskClientTest, DataReachesTheHandlerAsDecoded) {
    auto peer = connectPeer();
    // An envelope without "data" is still valid; the handler gets null, checked as values[0]
    // below.
    peer.sendText(R"({"event":"ORDER"})");
    peer.sendText(R"({"extra":[1],"event":"ORDER","data":{"z":{"y":[1,2.5,"x"]},"a":null}})");
    peer.sendText(R"({"event":"order","data":1})");  // case counts: dropped silently
    peer.sendText(R"({"event":"ORDER ","data":1})");
    peer.sendText(R"({"event":"","data":1})");
    sync(peer);
    const auto values = handled();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(values[0].is_null());
    // Keys keep the order they were sent in, z before a, and Boost.JSON writes the double 2.5 as
    // 2.5E0.
    EXPECT_EQ(json::serialize(values[1]), R"({"z":{"y":[1,2.5E0,"x"]},"a":null})");
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(VeskClientTest, LaterOnEventReplacesTheHandlerAndSeesLaterMessagesOnly) {
    auto peer = connectPeer();
    // No handler exists for this name yet. The sync proves the message was dropped before the
    // handlers below are added, so only the 2 may arrive later.
    peer.sendText(R"({"event":"LATE","data":1})");
    sync(peer);
    // Shared with the handler, which stays registered on the client and may outlive this
    // function's locals.
    auto lateCalls = std::make_shared<std::vector<json::value>>();
    onRelay([&] {
        clients_[0]->onEvent<json::value>("LATE",
                                          [](const json::value&) { FAIL() << "replaced handler"; });
        clients_[0]->onEvent<json::value>(
            "LATE", [lateCalls](const json::value& d) { lateCalls->push_back(d); });
    });
    peer.sendText(R"({"event":"LATE","data":2})");
    sync(peer);
    EXPECT_EQ(onRelay([&] { return *lateCalls; }), std::vector<json::value>{2});
}

TEST_F(VeskClientTest, WebSocketProtocolFailuresCloseWithTheirCodeAndNoErrorLine) {
    const std::tuple<const char*, std::string, std::uint16_t> cases[] = {
        {"invalid UTF-8", clientFrame(1, "{\"event\":\"\xff\xfe\"}"), 1007},
        {"reserved opcode", clientFrame(3, "x"), 1002},
        {"continuation without a start", clientFrame(0, "x"), 1002},
    };
    for (const auto& [name, frame, code] : cases) {
        SCOPED_TRACE(name);
        auto peer = connectPeer();
        peer.sendRaw(frame);
        ASSERT_TRUE(peer.waitClosed());
        EXPECT_EQ(peer.closeCode(), code);
    }
    ASSERT_TRUE(eventually([&] { return disconnects_.size() == std::size(cases); }));
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(VeskClientTest, FragmentedTextIsOneMessage) {
    auto peer = connectPeer();
    // The false leaves the first frame unfinished, and the cut falls inside the event's name: "OR"
    // and "DER" must be joined before the JSON is parsed.
    peer.sendRaw(clientFrame(1, R"({"event":"OR)", false) + clientFrame(0, R"(DER","data":7})"));
    sync(peer);
    EXPECT_EQ(handled(), std::vector<json::value>{7});
}

// Frames that follow the request in the same write are read as the first
// messages; a ping is answered with its own payload; the peer's close status
// comes back, and then the server ends the connection.
TEST_F(VeskClientTest, PingIsAnsweredAndCloseEchoedOnTheWire) {
    // The close payload is two literals because a hex escape takes every hex digit that follows:
    // "\xa0done" would read the d as part of the number. 0x0fa0 is 4000.
    const std::string reply =
        rawExchange(port(), upgradeRequest() + clientFrame(9, "are you there") +
                                clientFrame(1, R"({"event":"ORDER","data":"early"})") +
                                clientFrame(8,
                                            "\x0f\xa0"
                                            "done"));  // 4000
    const auto body = reply.find("\r\n\r\n");
    ASSERT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << reply;
    ASSERT_NE(body, std::string::npos);
    // 0x8a is a final pong and 0x0d its 13 bytes of payload; 0x88 is a final close with 2 bytes,
    // so the status returns without the reason "done". Comparing the whole rest shows that the
    // text message got no reply.
    EXPECT_EQ(reply.substr(body + 4), std::string("\x8a\x0d"
                                                  "are you there"
                                                  "\x88\x02\x0f\xa0"));
    EXPECT_EQ(handled(), std::vector<json::value>{"early"});
}

// A registered or private status comes back as it was sent; any other is a
// protocol error (RFC 6455 section 7.4 and the IANA registry).
TEST_F(VeskClientTest, PeerCloseStatusIsEchoedOnlyWhenItIsOneAPeerMaySend) {
    const std::pair<std::uint16_t, bool> cases[] = {
        {0, false},    {999, false},  {1000, true},  {1001, true}, {1002, true},  {1003, true},
        {1004, false}, {1005, false}, {1006, false}, {1007, true}, {1008, true},  {1009, true},
        {1010, true},  {1011, true},  {1012, true},  {1013, true}, {1014, true},  {1015, false},
        {1016, false}, {2999, false}, {3000, true},  {4999, true}, {5000, false}, {65535, false},
    };
    // Network byte order: 1000 is 0x03e8 and becomes 03 e8. The braces build the string from two
    // chars, so the zero bytes of status 0 are kept.
    const auto status = [](std::uint16_t code) {
        return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    };
    for (const auto& [code, valid] : cases) {
        SCOPED_TRACE(code);
        const std::string reply =
            rawExchange(port(), upgradeRequest() + clientFrame(8, status(code) + "bye"));
        ASSERT_EQ(reply.rfind("HTTP/1.1 101 ", 0), 0u) << reply;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4),
                  "\x88\x02" + status(valid ? code : 1002));
    }
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(VeskClientTest, RequestArrivingInPiecesIsUpgraded) {
    // The first piece is one byte: a lone "\r" may begin the empty line that
    // is ignored before the request line.
    const std::string requests[] = {upgradeRequest(), "\r\n" + upgradeRequest()};
    std::size_t upgraded = 0;
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 3));
        boost::asio::io_context context;
        boost::asio::ip::tcp::socket socket(context);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
        // The step adds the old piece before setting it to 40, so the writes start at 0, 1, 41, 81
        // and so on.
        for (std::size_t at = 0, piece = 1; at < request.size(); at += piece, piece = 40) {
            boost::asio::write(socket, boost::asio::buffer(request.substr(at, piece)));
            // Gives the relay time to read a piece before the next one is written.
            std::this_thread::sleep_for(5ms);
        }
        boost::asio::streambuf answer;
        boost::asio::read_until(socket, answer, "\r\n\r\n");
        EXPECT_EQ(std::string(static_cast<const char*>(answer.data().data()), 13), "HTTP/1.1 101 ");
        boost::asio::write(socket,
                           boost::asio::buffer(clientFrame(1, R"({"event":"ORDER","data":1})")));
        // handled_ is not emptied between the two requests, so the expected size goes from 1 to 2.
        ++upgraded;
        EXPECT_TRUE(eventually([&] { return handled_.size() == upgraded; }));
    }
}

TEST_F(VeskClientTest, CleanCloseByThePeerPrintsNothingAndDisconnectsOnce) {
    {
        auto peer = connectPeer();
        sync(peer);
        peer.close();
        EXPECT_EQ(peer.closeCode(), 1000);  // the server echoes the peer's status
    }
    {
        auto peer = connectPeer();
        sync(peer);
    }  // dropped without a close frame
    ASSERT_TRUE(eventually([&] { return disconnects_.size() == 2; }));
    // The map's size counts ids, not calls, so a repeated disconnect would show only in these
    // counts.
    for (const auto& [id, count] : onRelay([&] { return disconnects_; })) EXPECT_EQ(count, 1) << id;
    EXPECT_TRUE(errorLines().empty());
    EXPECT_TRUE(onRelay([&] { return server_->clientsById().empty(); }));
}

TEST_F(VeskClientTest, SendWritesCompactEnvelopesAndRefusesWhatItCannotWrite) {
    auto peer = connectPeer();
    // The connect callback must have run before clients_[0] is used, and a handled sentinel proves
    // it.
    sync(peer);
    onRelay([&] {
        clients_[0]->send("ORDER", json::value(nullptr));
        clients_[0]->send("ORDER", json::parse(R"({ "b" : [1, {"a": "x"}] })"));
        // JSON has no infinity. The refused send must leave nothing on the wire, which the later
        // reads confirm: two envelopes, then the close.
        EXPECT_THROW(
            clients_[0]->send("ORDER", json::value(std::numeric_limits<double>::infinity())),
            std::domain_error);
    });
    EXPECT_EQ(peer.receiveText(), R"({"event":"ORDER","data":null})");
    EXPECT_EQ(peer.receiveText(), R"({"event":"ORDER","data":{"b":[1,{"a":"x"}]}})");
    onRelay([&] {
        clients_[0]->close();
        EXPECT_THROW(clients_[0]->send("ORDER", json::value(1)), std::logic_error);
        clients_[0]->close();  // closing twice is harmless
    });
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_EQ(peer.closeCode(), 0);
    EXPECT_EQ(peer.receiveText(0ms), std::nullopt);  // nothing followed the close
}

TEST_F(VeskClientTest, DeepNestingIsHandledAndTooDeepFailsCleanly) {
    auto peer = connectPeer();
    // With the envelope's own object this makes 1000 levels.
    const std::string deep = std::string(999, '[') + std::string(999, ']');
    peer.sendText(R"({"event":"ORDER","data":)" + deep + "}");
    sync(peer);
    ASSERT_EQ(handled().size(), 1u);
    EXPECT_TRUE(errorLines().empty());

    const std::string tooDeep = std::string(5000, '[') + std::string(5000, ']');
    peer.sendText(R"({"event":"ORDER","data":)" + tooDeep + "}");
    ASSERT_TRUE(peer.waitClosed());
    EXPECT_EQ(errorLines().size(), 1u);
}

TEST_F(VeskClientTest, MessageOverTheCapFailsWith1009AndOneErrorLine) {
    auto peer = connectPeer();
    // The filler alone is 64 MiB, 67108864 bytes; the envelope's 27 bytes take the message past
    // it.
    const std::string huge = R"({"event":"ORDER","data":")" + std::string(64u << 20, 'x') + "\"}";
    peer.sendRaw(clientFrame(1, huge), 30s);  // may be cut short by the server's close
    ASSERT_TRUE(peer.waitClosed(20s));
    EXPECT_EQ(peer.closeCode(), 1009);
    // The line is written before the close frame is queued.
    EXPECT_EQ(errorLines().size(), 1u);
    EXPECT_TRUE(handled().empty());
    auto next = connectPeer();  // everyone else carries on
    sync(next);
}

}  // namespace
