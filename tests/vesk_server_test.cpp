/*
 * Runs a relay server and checks over real sockets what its clients receive. The fixture's
 * callbacks log connects and disconnects, keep the server-side client objects and pass "ORDER"
 * events on to the other clients; the tests connect peers, send text and compare what comes back.
 * The callbacks write clients_ and events_ on the relay's side, so a test reaches the server and
 * that state through onRelay and waits with eventually for changes it can't time. Where nothing
 * must arrive, a sentinel message is often sent afterwards and has to be the next one received.
 * The handshake tests send raw request bytes and compare status lines, headers or the whole reply
 * text.
 */
#include <atomic>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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
    // Runs before the test body, so the callbacks are in place before the first peer connects and
    // clients_[0] is the first client of the test.
    VeskServerTest() {
        onRelay([this] {
            server_->connectCallback = [this](const std::shared_ptr<VeskClient>& client) {
                // The suffix records whether the server lists the client at the moment of the
                // call. One string thus checks two things: that the callback came, and whether the
                // list had been updated before it.
                events_.push_back("connect " + std::string(client->id()) +
                                  (server_->clientsById().contains(client->id()) ? " listed" : ""));
                clients_.push_back(client);
                // The handler captures a raw pointer: a shared_ptr inside a handler that the
                // client holds would make the client keep itself alive. The entry in clients_
                // keeps the object valid instead.
                client->onEvent("ORDER",
                                [this, client = client.get()](const vesk::EventData& data) {
                                    // Hands on the EventData as it came, without asking for a
                                    // decoded value. The test of unwritable data relies on this,
                                    // since there 1e400 has to get through as text.
                                    server_->broadcastFrom(*client, "ORDER", data);
                                });
            };
            server_->disconnectCallback = [this](const std::shared_ptr<VeskClient>& client) {
                events_.push_back("disconnect " + std::string(client->id()) +
                                  (server_->clientsById().contains(client->id()) ? " listed" : ""));
            };
        });
    }
    // The callbacks write to clients_ and events_, which are destroyed before the base class's
    // destructor runs. Detaching has to happen here, while both still exist.
    ~VeskServerTest() override { detachCallbacks(); }

    // The index counts connections from 0 and includes clients that have left. An index past the
    // end throws from at() instead of reading beyond the vector.
    std::shared_ptr<VeskClient> client(std::size_t index) {
        return onRelay([=, this] { return clients_.at(index); });
    }
    // Tests assert this count before they use clients_[n], which checks no bounds: with a peer too
    // few, ASSERT_EQ ends the test first.
    std::size_t connectedCount() {
        return onRelay([this] { return server_->clientsById().size(); });
    }

    // In connect order, with nothing erased on disconnect. A departed client keeps its index and
    // stays usable as an object, which DepartedSenderIsNoLongerExcluded needs.
    std::vector<std::shared_ptr<VeskClient>> clients_;
    // One entry per callback, in the order of the calls.
    std::vector<std::string> events_;
};

TEST_F(VeskServerTest, BroadcastReachesEveryOtherClientInConnectOrder) {
    auto a = connectPeer(), b = connectPeer(), c = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    std::vector<std::string> order;
    onRelay([&] {
        // Registering "ORDER" again replaces the fixture's handler. Were both to run, c would
        // receive {"n":1} twice and its second read below would fail.
        for (const auto& client : clients_)
            client->onEvent("ORDER", [&, client = client.get()](const vesk::EventData& data) {
                // Two separate connections can't show which was written to first, so the order is
                // taken from the list itself: the handler notes the ids other than the sender's,
                // as forEach visits them.
                server_->clientsById().forEach([&](const auto& each) {
                    if (each->id() != client->id())
                        order.emplace_back(each->id());
                });
                server_->broadcastFrom(*client, "ORDER", data);
            });
    });
    // b is the middle one of three, so the sender has to be skipped inside the list and not just
    // at one of its ends. The expected ids are those of clients 0 and 2.
    b.sendText(R"({"event":"ORDER","data":{"n":1}})");
    EXPECT_EQ(a.receiveText(), R"({"event":"ORDER","data":{"n":1}})");
    EXPECT_EQ(c.receiveText(), R"({"event":"ORDER","data":{"n":1}})");
    EXPECT_EQ(
        onRelay([&] { return order; }),
        (std::vector<std::string>{std::string(client(0)->id()), std::string(client(2)->id())}));

    // The sender never hears itself: its next message is the first it gets.
    a.sendText(R"({"event":"ORDER","data":2})");
    EXPECT_EQ(b.receiveText(), R"({"event":"ORDER","data":2})");
    EXPECT_EQ(c.receiveText(), R"({"event":"ORDER","data":2})");
    // Both messages are accounted for by now, so a repeated or late one would show up in this
    // wait.
    EXPECT_EQ(b.receiveText(100ms), std::nullopt);
}

// JSON has no way to write infinity, and the next test shows that broadcasting it fails the sender
// when somebody would receive it. With the sender alone there is no recipient, and the same call
// must pass without an exception.
TEST_F(VeskServerTest, BroadcastWithoutRecipientsSendsNothingAndCannotFail) {
    auto a = connectPeer();
    ASSERT_EQ(connectedCount(), 1u);
    onRelay([&] {
        const json::value unwritable = std::numeric_limits<double>::infinity();
        EXPECT_NO_THROW(server_->broadcastFrom(*clients_[0], "ORDER", unwritable));
    });
    auto b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    // The second client sends, so that the first is the recipient. The sentinel being the first
    // message a receives shows that the earlier broadcast left nothing behind for it.
    onRelay([&] { server_->broadcastFrom(*clients_[1], "ORDER", json::value("sentinel")); });
    EXPECT_EQ(a.receiveText(), R"({"event":"ORDER","data":"sentinel"})");
}

// Passed on as sent, 1e400 is valid JSON; decoded, it is infinity, which a
// value-taking handler cannot send on.
TEST_F(VeskServerTest, UnwritableDataFailsTheSenderAndReachesNobody) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    onRelay([&] {
        // Asking for json::value has the data decoded before the handler sees it. "ORDER" and
        // "VALUE" get the same payload below, so the different outcome comes from the kind of
        // handler alone.
        clients_[0]->onEvent<json::value>("VALUE",
                                          [&, client = clients_[0].get()](const json::value& data) {
                                              server_->broadcastFrom(*client, "VALUE", data);
                                          });
    });
    a.sendText(R"({"event":"ORDER","data":[1e400]})");
    EXPECT_EQ(b.receiveText(), R"({"event":"ORDER","data":[1e400]})");
    a.sendText(R"({"event":"VALUE","data":[1e400]})");
    EXPECT_TRUE(a.waitClosed());
    EXPECT_EQ(errorLines().size(), 1u);
    // a has been closed, so a new peer has to send the sentinel. That b reads it next shows that
    // no part of the "VALUE" event got out before the failure.
    auto c = connectPeer();
    c.sendText(R"({"event":"ORDER","data":"sentinel"})");
    EXPECT_EQ(b.receiveText(), R"({"event":"ORDER","data":"sentinel"})");
}

// A clean stop: what was queued reaches every device, a slow reader
// included, then a close with 1001; a device that never answers holds the
// stop no longer than its bound, and nobody new gets in.
TEST_F(VeskServerTest, GoingAwayDeliversWhatIsQueuedThen1001WithinTheBound) {
    // The peers differ in how they read: fast takes each event at once, slow takes none until the
    // server has been told to go away, and sender is never sent any of the events.
    auto sender = connectPeer(), slow = connectPeer(), fast = connectPeer();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket mute(io);  // never reads, never answers a close
    mute.connect({boost::asio::ip::make_address("127.0.0.1"), port()});
    boost::asio::write(mute, boost::asio::buffer(upgradeRequest()));
    boost::asio::streambuf answer;
    // Waits for the whole response head, so that the handshake of mute is answered before the
    // clients are counted.
    boost::asio::read_until(mute, answer, "\r\n\r\n");
    ASSERT_EQ(connectedCount(), 4u);

    // 1 << 20 is 1,048,576 characters, so the sixteen events below come to a little over 16 MiB
    // for each recipient.
    const std::string filler(1u << 20, 'x');
    std::vector<std::string> events;
    for (int i = 0; i < 16; ++i) {  // more than the slow reader's kernel buffers take
        // The number in front keeps the events distinct: event 3 starts with
        // {"event":"ORDER","data":[3, and is compared with what slow reads fourth. A lost,
        // repeated or swapped event is noticed.
        events.push_back(R"({"event":"ORDER","data":[)" + std::to_string(i) + ",\"" + filler +
                         "\"]}");
        sender.sendText(events.back());
        ASSERT_EQ(fast.receiveText(), events.back());  // handled, so queued for everyone
    }
    // The callback holds its own reference to the flag, so it can still write to it if an ASSERT
    // below ends the test early. The flag is atomic because the callback and the polling loop need
    // not run on the same thread.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    onRelay([&] { server_->goAway(std::chrono::seconds(1), [gone] { *gone = true; }); });

    // slow starts to read only after goAway has been called, so whatever the kernel had not yet
    // taken must still be sent during the stop.
    for (const auto& event : events) {
        const auto received = slow.receiveText(10s);
        ASSERT_TRUE(received && *received == event);
    }
    // mute is left out, since it never answers a close. It is covered by the next two checks: the
    // stop completes and the client list is empty all the same.
    for (auto* peer : {&slow, &fast, &sender}) {
        EXPECT_TRUE(peer->waitClosed());
        EXPECT_EQ(peer->closeCode(), 1001);
    }
    EXPECT_TRUE(eventually([&] { return gone->load(); }, 10s));
    EXPECT_EQ(connectedCount(), 0u);
    // With the stop complete, a further connection attempt has to fail, and connectPeer reports
    // that by throwing.
    EXPECT_THROW(connectPeer(), std::exception);
}

TEST_F(VeskServerTest, DepartedSenderIsNoLongerExcluded) {
    auto a = connectPeer();
    {
        // The end of this block destroys the peer and with it the connection. The server learns of
        // that in its own time, hence the wait for the list to shrink to one.
        auto gone = connectPeer();
        ASSERT_EQ(connectedCount(), 2u);
    }
    ASSERT_TRUE(eventually([&] { return server_->clientsById().size() == 1; }));
    // clients_[1] is the departed client, still held by the fixture though no longer listed. A
    // broadcast in its name must neither fail nor miss a, the one client left.
    onRelay([&] { server_->broadcastFrom(*clients_[1], "ORDER", json::value(1)); });
    EXPECT_EQ(a.receiveText(), R"({"event":"ORDER","data":1})");
}

TEST_F(VeskServerTest, ClosingRecipientIsSkippedAndOthersStillReceive) {
    auto a = connectPeer(), b = connectPeer(), c = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    // The close and the broadcast share one onRelay call, so the broadcast meets b while it is
    // leaving. b sits between the sender and c: if the failure stopped the loop, c would get
    // nothing.
    onRelay([&] {
        clients_[1]->close();  // b is leaving: sends to it now fail
        EXPECT_NO_THROW(server_->broadcastFrom(*clients_[0], "ORDER", json::value(3)));
    });
    EXPECT_EQ(c.receiveText(), R"({"event":"ORDER","data":3})");
    EXPECT_TRUE(b.waitClosed());
    // Checked after the close has completed, so no wait is needed: a message for b would have come
    // before it.
    EXPECT_EQ(b.receiveText(0ms), std::nullopt);
}

TEST_F(VeskServerTest, CallbacksSeeTheClientListedOnConnectAndGoneOnDisconnect) {
    std::string firstId, secondId;
    {
        auto a = connectPeer();
        firstId = client(0)->id();
    }
    // Two devices' callbacks come in no set order: the second connects once
    // the first is reported gone.
    ASSERT_TRUE(eventually([&] { return events_.size() == 2; }));
    auto b = connectPeer();
    secondId = client(1)->id();
    ASSERT_TRUE(eventually([&] { return events_.size() == 3; }));
    // The disconnect entry has no " listed" suffix, so the client had been taken off the list
    // before its callback ran, while on connect it was put on the list first.
    EXPECT_EQ(onRelay([&] { return events_; }),
              (std::vector<std::string>{"connect " + firstId + " listed", "disconnect " + firstId,
                                        "connect " + secondId + " listed"}));
    EXPECT_NE(firstId, secondId);
}

// early connects under the fixture's callbacks and leaves under the new ones. If the server had
// copied the callbacks when the client connected, its departure would go to events_ and seen would
// stay empty.
TEST_F(VeskServerTest, CallbacksAreReadWhenCalled) {
    auto early = connectPeer();
    std::vector<std::string> seen;
    onRelay([&] {
        server_->connectCallback = [&](const auto& c) {
            seen.push_back("late connect " + std::string(c->id()));
        };
        server_->disconnectCallback = [&](const auto& c) {
            seen.push_back("late disconnect " + std::string(c->id()));
        };
    });
    const std::string earlyId(client(0)->id());
    early.close();
    ASSERT_TRUE(eventually([&] { return seen.size() == 1; }));
    EXPECT_EQ(onRelay([&] { return seen; }),
              std::vector<std::string>{"late disconnect " + earlyId});
}

// Guards the order of two steps in the server: a client has to be listed before its 101 goes out.
// Otherwise the sender's event could be handled in between and the newcomer would miss it. Twenty
// rounds give such a race repeated chances to show.
TEST_F(VeskServerTest, NewcomerReceivesEveryEventRelayedAfterItsHandshake) {
    auto sender = connectPeer();
    for (int round = 0; round < 20; ++round) {
        auto newcomer = connectPeer();  // returns once its 101 has arrived
        const std::string event = R"({"event":"ORDER","data":)" + std::to_string(round) + "}";
        // Sent with no connectedCount() or other wait before it, since a wait would give the
        // server time to list the newcomer and so hide a wrong order.
        sender.sendText(event);
        EXPECT_EQ(newcomer.receiveText(), event);
    }
}

// The old b must be off the list before the new one connects, or the list would hold three ids.
// With a at index 0 staying connected, the new client has to come second and under an id other
// than the old one.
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
        [&] { server_->clientsById().forEach([&](const auto& c) { ids.emplace_back(c->id()); }); });
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], client(0)->id());
    EXPECT_NE(ids[1], oldId);
}

TEST_F(VeskServerTest, RequestsThatAreNotUpgradesGet400WithAnEmptyBody) {
    // An upgrade request but for the lines given.
    const auto upgradeWith = [](std::string_view versionAndKey) {
        // Supplies the last "\r\n" that ends the head, so the argument must end each of its own
        // lines with "\r\n".
        return "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
               std::string(versionAndKey) + "\r\n";
    };
    struct Case {
        const char* name;
        std::string request;
        // Set where a version is given but is not a single 13: another number, a list, or the
        // field on two lines. A request with no version at all is refused without this hint.
        bool namesOurVersion = false;  // the refusal says that we speak version 13
    };
    // Most cases spoil one thing in an otherwise valid upgrade. With "==" at the end, the last
    // digit carries two bits of data and four unused ones: Q is 16, so those are zero, while R is
    // 17 and sets one. With a single "=" there are 23 digits, which hold 17 bytes where 16 are
    // required. "h2 c" contains a space and so is no token, which spoils the list it stands in.
    const Case cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"plain GET elsewhere", "GET /orders?id=3 HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"POST upgrade",
         "POST / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"no key", upgradeWith("Sec-WebSocket-Version: 13\r\n")},
        {"malformed key", upgradeWith("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n")},
        {"key with padding bits set",
         upgradeWith(
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR==\r\n")},
        {"key of 17 bytes",
         upgradeWith(
             "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQE=\r\n")},
        {"two keys",
         upgradeWith("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n")},
        {"no version", upgradeWith("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")},
        {"version 8",
         upgradeWith("Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         true},
        {"version 14",
         upgradeWith(
             "Sec-WebSocket-Version: 14\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         true},
        {"versions 13 and 8",
         upgradeWith(
             "Sec-WebSocket-Version: 13, 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         true},
        {"no Upgrade header",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"Upgrade list broken before its websocket token",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2 c, websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"HTTP/1.0",
         "GET / HTTP/1.0\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"HTTP/2.0",
         "GET / HTTP/2.0\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"two empty lines before the request line",
         "\r\n\r\n" + upgradeWith("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                                  "dGhlIHNhbXBsZSBub25jZQ==\r\n")},
        {"Connection over two lines without upgrade",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"Upgrade list over two lines broken before its websocket token",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2 c\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"two Host lines",
         "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
        {"version 13 on two lines",
         upgradeWith("Sec-WebSocket-Version: 13\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         true},
        {"not HTTP", "HELLO\r\n\r\n"},
    };
    for (const auto& [name, request, namesOurVersion] : cases) {
        SCOPED_TRACE(name);
        const auto reply = rawExchange(port(), request);
        // The + 2 keeps the line end of the last header, so that any header can be looked for as
        // "\r\nName: value\r\n", the last one included. If the reply has no empty line, npos + 2
        // wraps to 1 and the one-character head fails the next check.
        const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
        // rfind with position 0 can match only at the very start, so this checks the status line
        // and not some later text.
        EXPECT_EQ(head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
        EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "");
        if (namesOurVersion)
            EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << reply;
        else
            EXPECT_EQ(head.find("Sec-WebSocket-Version"), std::string::npos) << reply;
    }
    auto peer = connectPeer();  // still accepting
    // The refused requests never reached connectCallback, so the peer just connected is the single
    // entry.
    EXPECT_EQ(onRelay([&] { return clients_.size(); }), 1u);
    EXPECT_EQ(logLines().size(), std::size(cases));  // each refusal is reported once
}

// The whole answer to request, from a connection the peer then closes.
// Fails the test unless the server took the request and echoed the close.
std::string answerBeforeClose(unsigned short port, const std::string& request) {
    // Opcode 8 is a close frame, and the bytes 03 e8 are 0x03e8 = 1000, a normal closure. Sent
    // right behind the request, it makes an accepted connection end, so that the reply can be read
    // to its end.
    const std::string closing = clientFrame(8, "\x03\xe8");
    const auto reply = rawExchange(port, request + closing);
    const auto end = reply.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << reply;
    // The server's close frame, unmasked as frames from a server are: 0x88 is the final-fragment
    // bit plus opcode 8, 0x02 the payload length, then the code 1000 again. Comparing the whole
    // rest also shows that no other frame was sent.
    EXPECT_EQ(reply.substr(end + 4), "\x88\x02\x03\xe8") << reply;
    return reply.substr(0, end + 4);
}

// The same for an upgrade request with extraHeaders.
std::string upgradeAnswer(unsigned short port, std::string_view extraHeaders,
                          std::string_view key = exampleKey) {
    return answerBeforeClose(port, upgradeRequest("/", extraHeaders, key));
}

// Callers compare the full text, so an additional, missing or reordered header in the server's 101
// fails them. Without extensions the header is left out altogether, which is how a declined offer
// looks.
std::string switchingAnswer(std::string_view accept, std::string_view extensions = "") {
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept) + "\r\n";
    if (!extensions.empty())
        answer += "Sec-WebSocket-Extensions: " + std::string(extensions) + "\r\n";
    return answer + "\r\n";
}

TEST_F(VeskServerTest, AcceptValueIsDerivedFromTheKey) {
    // The cases use each of the four possible last digits once, and the last key also holds "+"
    // and "/", the two base64 digits that are neither letters nor numerals.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {exampleKey, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // RFC 6455 section 1.3
        // The last digit before "==" can be only one of A, Q, g and w.
        {"AAAAAAAAAAAAAAAAAAAAAA==", "ICX+Yqv66kxgM0FcWaLWlFLwTAI="},
        {"abcdefghijklmnopqrstug==", "wj1jp9dtXPkU+4jX/bjfVS6WdQE="},
        {"0123456789+/012345678w==", "JiUSTTCWxvk+zHZpCGZrCHCgaSE="},
    };
    for (const auto& [key, accept] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(upgradeAnswer(port(), "", key), switchingAnswer(accept));
    }
}

// Read as HTTP asks a server to read it: the lines of one list field are one
// list, one empty line before the request line is ignored, and a later
// HTTP/1 minor version is taken for 1.1, in which we answer.
TEST_F(VeskServerTest, UpgradeSpreadOverLinesOrOfALaterMinorVersionIsAccepted) {
    // start is the request line, with an empty line in front of it where a case wants one; lists
    // holds the Connection and Upgrade lines, each with its own line end.
    const auto request = [](std::string_view start, std::string_view lists) {
        return std::string(start) + "Host: x\r\n" + std::string(lists) +
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + std::string(exampleKey) +
               "\r\n\r\n";
    };
    const std::string_view usual = "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    // These are the counterparts of cases refused above: h2c without a space is a valid token, so
    // the websocket token after it counts, and one empty line in front is accepted where two are
    // not. An empty Connection line adds nothing to the list and does no harm.
    const std::pair<const char*, std::string> cases[] = {
        {"Connection over two lines",
         request("GET / HTTP/1.1\r\n",
                 "Connection: keep-alive\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n")},
        {"Connection over lines with an empty one",
         request("GET / HTTP/1.1\r\n",
                 "Connection:\r\nUpgrade: websocket\r\nConnection: keep-alive, upgrade\r\n")},
        {"Upgrade over two lines",
         request("GET / HTTP/1.1\r\n",
                 "Connection: Upgrade\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n")},
        {"an empty line before the request line", request("\r\nGET / HTTP/1.1\r\n", usual)},
        {"HTTP/1.2", request("GET /relay HTTP/1.2\r\n", usual)},
        {"HTTP/1.9 after an empty line", request("\r\nGET / HTTP/1.9\r\n", usual)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(answerBeforeClose(port(), text), switchingAnswer("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    }
    // Each request became a client, though its close frame followed directly behind the handshake.
    EXPECT_EQ(onRelay([&] { return clients_.size(); }), std::size(cases));
}

TEST_F(VeskServerTest, FirstAcceptableDeflateOfferIsAnsweredExactly) {
    // Both flags are in the answer even to a bare offer that names neither. A server window is
    // added when the offer gives one; a client window is checked but not mentioned in the answer.
    const std::string agreed =
        "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    const std::string declined;
    // The accepted ranges differ: 9 to 15 for the server window, 8 to 15 for the client's. One bad
    // parameter declines its own offer and not those after it: of "bits=8", "bits=9" and a bare
    // offer, the first is declined, the second agreed with 9, and the third has no effect. Values
    // are answered in plain form, so a quoted "12" comes back as 12.
    const std::tuple<const char*, std::string, std::string> cases[] = {
        {"no offer", "", declined},
        {"bare offer", "Sec-WebSocket-Extensions: permessage-deflate\r\n", agreed},
        {"no context takeover asked for",
         "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
         "client_no_context_takeover\r\n",
         agreed},
        {"client window without a value",
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n", agreed},
        {"client window of 8",
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=8\r\n", agreed},
        {"client window of 15",
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=15\r\n", agreed},
        {"server window of 9",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=9\r\n",
         agreed + "; server_max_window_bits=9"},
        {"server window of 15",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=15\r\n",
         agreed + "; server_max_window_bits=15"},
        {"server window quoted",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=\"12\"\r\n",
         agreed + "; server_max_window_bits=12"},
        {"names in capitals",
         "Sec-WebSocket-Extensions: Permessage-Deflate; Server_Max_Window_Bits=11\r\n",
         agreed + "; server_max_window_bits=11"},
        {"everything",
         "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
         "server_max_window_bits=10; client_max_window_bits=9; server_no_context_takeover\r\n",
         agreed + "; server_max_window_bits=10"},
        // Declined: the offer as a whole, nothing agreed.
        {"server window of 8",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8\r\n", declined},
        {"server window of 7",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=7\r\n", declined},
        {"server window of 16",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=16\r\n", declined},
        {"server window with a leading zero",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=010\r\n", declined},
        {"server window without a value",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits\r\n", declined},
        {"client window of 7",
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=7\r\n", declined},
        {"client window of 16",
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=16\r\n", declined},
        {"no context takeover with a value",
         "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover=1\r\n",
         declined},
        {"client no context takeover with a value",
         "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover=\"x\"\r\n",
         declined},
        {"unknown parameter", "Sec-WebSocket-Extensions: permessage-deflate; mystery\r\n",
         declined},
        {"parameter twice",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=10; "
         "server_max_window_bits=10\r\n",
         declined},
        {"flag twice",
         "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
         "client_no_context_takeover\r\n",
         declined},
        {"other extension only", "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n", declined},
        {"parameter not well formed",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=10 11\r\n",
         declined},
        {"value missing after =",
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=\r\n", declined},
        // Offers in order: the first acceptable one is agreed.
        {"second offer after a declined one",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8, "
         "permessage-deflate; server_max_window_bits=9, permessage-deflate\r\n",
         agreed + "; server_max_window_bits=9"},
        {"bare fallback after a declined offer",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8, "
         "permessage-deflate\r\n",
         agreed},
        {"first of two acceptable offers",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=11, "
         "permessage-deflate\r\n",
         agreed + "; server_max_window_bits=11"},
        {"after another extension",
         "Sec-WebSocket-Extensions: x-webkit-deflate-frame; no_context_takeover, "
         "permessage-deflate\r\n",
         agreed},
        {"after an offer with an unknown parameter without a value",
         "Sec-WebSocket-Extensions: permessage-deflate; mystery, "
         "permessage-deflate; server_max_window_bits=12\r\n",
         agreed + "; server_max_window_bits=12"},
        {"bare fallback after a server window without a value",
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits, "
         "permessage-deflate\r\n",
         agreed},
        {"offers over two header lines",
         "Sec-WebSocket-Extensions: permessage-deflate; mystery\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=13\r\n",
         agreed + "; server_max_window_bits=13"},
    };
    for (const auto& [name, headers, extensions] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(upgradeAnswer(port(), headers),
                  switchingAnswer("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", extensions));
    }
}

TEST_F(VeskServerTest, UpgradeIsAcceptedOnAnyPathWithoutASubprotocol) {
    // Keeps all peers connected until they are counted at the end. A deque builds them in place
    // and doesn't move them as it grows.
    std::deque<WsPeer> peers;
    for (const char* target : {"/", "/relay", "/a/b/c?x=1&y=%20", "/?", "/ünïcode"}) {
        SCOPED_TRACE(target);
        auto& peer = peers.emplace_back(
            port(), PeerOptions{.target = target,
                                .headers = {{"Sec-WebSocket-Protocol", "chat, superchat"}}});
        EXPECT_EQ(peer.handshakeResponse().result_int(), 101);
        // The peer asked for two subprotocols; an answer without this header means that none was
        // chosen, and the connection goes on without one.
        EXPECT_EQ(peer.handshakeResponse().count("Sec-WebSocket-Protocol"), 0u);
        EXPECT_EQ(peer.handshakeResponse().count("Sec-WebSocket-Extensions"), 0u);
    }
    EXPECT_EQ(connectedCount(), 5u);
}

// Browsers always send Origin, device apps never do: with a list of origins
// a page from any other site is refused before it becomes a client, and
// devices are never asked.
TEST_F(VeskServerTest, OnceOriginsAreListedOnlyThoseAndDevicesWithoutOneGetTheirUpgrade) {
    // Ends the accepted connections so that rawExchange can return for them as well. After a
    // refusal it gets no answer, which the check for an empty body relies on.
    const std::string closing = clientFrame(8, "\x03\xe8");
    const auto statusLine = [](const std::string& reply) {
        return reply.substr(0, reply.find("\r\n"));
    };
    const std::string switching = "HTTP/1.1 101 Switching Protocols";
    // Without a list, any Origin passes.
    EXPECT_EQ(statusLine(rawExchange(
                  port(), upgradeRequest("/", "Origin: http://elsewhere.example\r\n") + closing)),
              switching);

    // Set while the server is already accepting: the list applies to the handshakes that follow,
    // without a restart.
    onRelay([this] {
        server_->setAllowedOrigins({"http://till.local:8080", "https://shop.example"});
    });
    const std::string forbidden = "HTTP/1.1 403 Forbidden";
    // Scheme, host and port all have to match, but letter case does not matter. An Origin line
    // that is present but empty is not the same as none and is refused, and a listed origin does
    // not make up for a second, unlisted one.
    const std::tuple<const char*, std::string, std::string> cases[] = {
        {"no Origin", "", switching},
        {"listed", "Origin: http://till.local:8080\r\n", switching},
        {"listed, in capitals", "Origin: HTTPS://Shop.Example\r\n", switching},
        {"another site", "Origin: http://elsewhere.example\r\n", forbidden},
        {"listed host, another port", "Origin: http://till.local:8081\r\n", forbidden},
        {"listed host, another scheme", "Origin: https://till.local:8080\r\n", forbidden},
        {"a sandboxed page", "Origin: null\r\n", forbidden},
        {"empty", "Origin: \r\n", forbidden},
        {"listed and another", "Origin: http://till.local:8080\r\nOrigin: http://x.example\r\n",
         forbidden},
    };
    // Six of the nine cases are refused. The client count below is then 9 + 1 - 6 = 4: the three
    // accepted cases and the request made before the list was set.
    std::size_t refused = 0;
    for (const auto& [name, originLines, status] : cases) {
        SCOPED_TRACE(name);
        const auto reply = rawExchange(port(), upgradeRequest("/", originLines) + closing);
        EXPECT_EQ(statusLine(reply), status) << reply;
        if (status == forbidden) {
            ++refused;
            EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
            EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "") << reply;  // empty body
        }
    }
    // Only the accepted ones became clients; each refusal is one log line.
    EXPECT_EQ(onRelay([&] { return clients_.size(); }), std::size(cases) + 1 - refused);
    // Each comparison adds 1 or 0, so other log lines do not disturb the count.
    std::size_t refusalLines = 0;
    for (const auto& line : logLines())
        refusalLines += line == "upgrade refused: Origin not allowed";
    EXPECT_EQ(refusalLines, refused);
}

// A message goes out once per recipient under four different agreements: windows of 15, 10 and 9
// bits, and no compression at all for plain. Each has to arrive as the same text.
TEST_F(VeskServerTest, CompressedMessagesArriveIntactWithinEachPeersAgreedWindow) {
    auto sender = connectPeer({.offerDeflate = true});
    auto wide = connectPeer({.offerDeflate = true});
    auto narrow = connectPeer({.offerDeflate = true, .serverWindowBits = 10});
    auto narrowest = connectPeer({.offerDeflate = true, .serverWindowBits = 9});
    auto plain = connectPeer();
    const auto answerOf = [](WsPeer& peer) {
        return std::string(peer.handshakeResponse()["Sec-WebSocket-Extensions"]);
    };
    const std::string agreed =
        "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    EXPECT_EQ(answerOf(wide), agreed + "; server_max_window_bits=15");
    EXPECT_EQ(answerOf(narrow), agreed + "; server_max_window_bits=10");
    EXPECT_EQ(answerOf(narrowest), agreed + "; server_max_window_bits=9");

    // Text that repeats 2 KiB back: compressed with a wider window than a peer
    // agreed to, it refers past the end of that peer's window.
    std::minstd_rand random(7);
    // Random letters hold hardly any long repeats, so the one long match in block + block lies
    // 2048 characters back. That is within a window of 2^15 = 32768 but outside 2^10 = 1024 and
    // 2^9 = 512.
    std::string block;
    while (block.size() < 2048) block.push_back(static_cast<char>('a' + random() % 26));
    // The sender compresses too: each of its messages is inflated on its own.
    for (int round = 0; round < 2; ++round) {  // nothing carries over between messages
        // The two rounds differ in the final digit alone. A compressor that kept its context would
        // refer back to round 0 when writing round 1, and a peer that starts afresh with each
        // message could not resolve that.
        const std::string event =
            R"({"event":"ORDER","data":")" + block + block + std::to_string(round) + "\"}";
        sender.sendText(event);
        for (WsPeer* peer : {&wide, &narrow, &narrowest, &plain})
            EXPECT_EQ(peer->receiveText(), event);
    }
}

}  // namespace
