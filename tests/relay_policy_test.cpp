/*
 * Checks the relay policy from the outside, by connecting peers to a running relay and comparing
 * what they receive, byte for byte, with what another peer sent. The fixture hooks the relay's
 * handlers onto each new connection, so a test only has to connect peers, send an envelope through
 * one and read from the others. The relay's log and error lines serve as a second witness, mostly
 * read after a peer has received the last message, when the earlier ones have been handled.
 * Absence is mostly proved by order: a later message that arrives first shows that nothing came
 * before it. The last test needs no relay and calls the log's text conversion directly.
 */
#include "core/relay_policy.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "json/envelope.hpp"
#include "support/relay_fixture.hpp"

namespace {
namespace json = boost::json;
using namespace marlinth::test;
using marlinth::relayedEventKinds;

class RelayPolicyTest : public RelayFixture {
protected:
    RelayPolicyTest() {
        // The callback is set before a test body can connect a peer; a peer accepted earlier would
        // have no relay handlers.
        onRelay([this] {
            server_->connectCallback = [this](const std::shared_ptr<vesk::VeskClient>& client) {
                marlinth::attachRelayHandlers(server_, client);
            };
        });
    }
    // Tests assert this count before the first send, because a broadcast reaches only the clients
    // registered at that moment. The size is read through onRelay, and only the number leaves it.
    std::size_t connectedCount() {
        return onRelay([this] { return server_->clientsById().size(); });
    }
};

// Pastes both parts in unescaped, so data must already be JSON text: 1 gives
// {"event":"ORDER","data":1}, and a string has to bring its own quotes. The result has no
// whitespace and puts event first, which is the relay's own form, so one text serves as both input
// and expectation.
std::string envelope(std::string_view event, std::string_view data) {
    return R"({"event":")" + std::string(event) + R"(","data":)" + std::string(data) + "}";
}

TEST_F(RelayPolicyTest, EveryKindIsRelayedUnderItsOwnNameToEveryoneButTheSender) {
    auto a = connectPeer(), b = connectPeer(), c = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    std::vector<std::string> expectedLog;
    int n = 0;
    for (const auto name : relayedEventKinds) {
        SCOPED_TRACE(name);
        // The counter and the name make each payload unique, so a message that is repeated, lost
        // or relayed under another kind fails the comparison.
        const std::string data =
            R"({"n":)" + std::to_string(++n) + R"(,"kind":")" + std::string(name) + "\"}";
        b.sendText(envelope(name, data));
        EXPECT_EQ(a.receiveText(), envelope(name, data));
        EXPECT_EQ(c.receiveText(), envelope(name, data));
        expectedLog.push_back(data);
    }
    // Sent twice, relayed twice; the sender still hears nothing of its own.
    c.sendText(envelope("ORDER", "1"));
    c.sendText(envelope("ORDER", "1"));
    // These are b's first reads. An echo of anything b sent in the loop above would be waiting
    // ahead of c's messages and fail here.
    for (auto* peer : {&a, &b})
        for (int i = 0; i < 2; ++i) EXPECT_EQ(peer->receiveText(), envelope("ORDER", "1"));
    // For c this is the first read since its own two sends, so an echo of either would show up in
    // place of the sentinel.
    a.sendText(envelope("ORDER", "\"sentinel\""));
    EXPECT_EQ(b.receiveText(), envelope("ORDER", "\"sentinel\""));
    EXPECT_EQ(c.receiveText(), envelope("ORDER", "\"sentinel\""));
    // One log line per message, however many peers received it, and a string is logged without its
    // quotes.
    expectedLog.insert(expectedLog.end(), {"1", "1", "sentinel"});
    EXPECT_EQ(logLines(), expectedLog);
}

TEST_F(RelayPolicyTest, OtherNamesAreNeitherRelayedNorLogged) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    // Kinds match exactly: a change of case, a trailing space or an added letter makes another
    // name.
    for (const char* name : {"order", "Order", "ORDER ", "", "UNKNOWN", "get_count", "TICKETS"})
        a.sendText(envelope(name, "1"));
    // Sent last on the same connection, so its arrival as b's first message proves that none of
    // the names above was relayed. It has no data member, which is relayed and logged as null.
    a.sendText(R"({"event":"I_AM_AWAKE"})");
    EXPECT_EQ(b.receiveText(), R"({"event":"I_AM_AWAKE","data":null})");  // came first
    EXPECT_EQ(a.receiveText(100ms), std::nullopt);  // nothing answers the ping
    EXPECT_EQ(logLines(), std::vector<std::string>{"null"});
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(RelayPolicyTest, RelayedEnvelopeIsBuiltAnewAndLateComersGetNothingOld) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    // Only event and data survive, in that order, and id and x are dropped. Inside data the
    // members keep the sender's order, b before a.
    a.sendText(R"({"id":7,"data":{"b":[1,{"c":null}],"a":"x"},"event":"CUSTOMER","x":1})");
    EXPECT_EQ(b.receiveText(), R"({"event":"CUSTOMER","data":{"b":[1,{"c":null}],"a":"x"}})");
    auto late = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    a.sendText(envelope("TICKET", "2"));
    // The first thing the late peer reads is the ticket, so the earlier CUSTOMER event was not
    // replayed to it.
    EXPECT_EQ(late.receiveText(), envelope("TICKET", "2"));
}

TEST_F(RelayPolicyTest, LoneSenderIsStillLogged) {
    auto a = connectPeer();
    a.sendText(envelope("PAYMENT_RECORD", R"("paid")"));
    // With no reader to wait on, the log is the only sign that the message was handled. Connecting
    // b before that could let it receive the first payment.
    ASSERT_TRUE(eventually([&] { return logLines().size() == 1; }));
    auto b = connectPeer();
    a.sendText(envelope("PAYMENT_RECORD", "2"));
    EXPECT_EQ(b.receiveText(), envelope("PAYMENT_RECORD", "2"));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"paid", "2"}));
}

// The largest message the relay takes reaches every reader that has
// nothing waiting, however large it is.
TEST_F(RelayPolicyTest, MessageOfExactlyTheCapReachesEveryReader) {
    auto a = connectPeer(), b = connectPeer(), c = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    const std::size_t cap = 64u << 20;
    // The cap counts the whole message, not just data. The envelope around PRINT_DATA takes 30
    // bytes, so data is 67,108,864 - 30 = 67,108,834 bytes long.
    std::string data(cap - envelope("PRINT_DATA", "").size(), 'p');  // a string, quotes included
    data.front() = data.back() = '"';
    const std::string message = envelope("PRINT_DATA", data);
    ASSERT_EQ(message.size(), cap);
    a.sendText(message, 30s);  // Wine's sockets take seconds for 64 MiB
    for (auto* reader : {&b, &c}) {
        const auto received = reader->receiveText(30s);
        ASSERT_TRUE(received.has_value());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two 64 MiB strings.
        EXPECT_TRUE(*received == message);
    }
    EXPECT_TRUE(errorLines().empty());
}

// Messages too large to check where they arrive are checked beside the
// loop: each still reaches every reader whole and in its sender's order,
// rewritten like any other when it is not written as the relay writes it,
// while a small pair goes on exchanging events.
TEST_F(RelayPolicyTest, LargeMessagesArriveWholeAndInOrderWhileSmallEventsGoOn) {
    auto plainSender = connectPeer();
    auto deflateSender = connectPeer({.offerDeflate = true});
    auto wide = connectPeer({.offerDeflate = true});
    auto narrowest = connectPeer({.offerDeflate = true, .serverWindowBits = 9});
    auto plain = connectPeer(), a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 7u);
    const std::string print(3u << 20, 'p');
    const std::string canonical = envelope("PRINT_DATA", '"' + print + '"');
    // The same content as canonical, but with data first and whitespace between the tokens, so the
    // relay has to rewrite it.
    const std::string spaced = "{ \"data\" : \"" + print + "\" ,\n \"event\" : \"PRINT_DATA\" }";
    std::string order;  // repeats: it compresses, and is inflated off the loop
    while (order.size() < (2u << 20)) order += R"({"sku":1234,"qty":2},)";
    // Each repeated piece ends in a comma, so the closing 0 is what keeps the array valid JSON.
    const std::string compressed = envelope("ORDER", "[" + order + "0]");
    auto small = [](int seq) { return envelope("TICKET", std::to_string(seq)); };

    plainSender.sendText(canonical, 30s);
    a.sendText(small(0));
    plainSender.sendText(spaced, 30s);
    a.sendText(small(1));
    deflateSender.sendText(compressed, 30s);
    for (int seq = 2; seq < 10; ++seq) a.sendText(small(seq));

    for (WsPeer* reader : {&wide, &narrowest, &plain, &b}) {
        std::vector<std::string> fromPlainSender, fromDeflateSender, fromA;
        // Three large messages and ten small ones. Their order across senders is left open; only
        // the order within one sender is checked, hence the separate lists.
        for (int i = 0; i < 13; ++i) {
            auto message = reader->receiveText(30s);
            ASSERT_TRUE(message.has_value()) << "message " << i;
            // A small ticket is 27 bytes and the large messages are over 2 MiB, so size tells them
            // apart. Among the large ones, only deflateSender's is an ORDER.
            auto& from = message->size() < 1000                        ? fromA
                         : message->starts_with(R"({"event":"ORDER")") ? fromDeflateSender
                                                                       : fromPlainSender;
            from.push_back(std::move(*message));
        }
        // The spaced message must arrive as canonical too, so the same text is expected twice.
        EXPECT_TRUE(fromPlainSender == (std::vector<std::string>{canonical, canonical}));
        EXPECT_TRUE(fromDeflateSender == std::vector<std::string>{compressed});
        ASSERT_EQ(fromA.size(), 10u);
        for (int seq = 0; seq < 10; ++seq) EXPECT_EQ(fromA[std::size_t(seq)], small(seq));
    }
    EXPECT_TRUE(errorLines().empty());
}

// A large message fails its sender as a small one would, and what the same
// write brought after it waits for it: handled after it, or never.
TEST_F(RelayPolicyTest, LargeMessageIsCheckedLikeAnyOtherAndWhatFollowsWaitsForIt) {
    const std::string print(2u << 20, 'p');
    const std::string valid = envelope("PRINT_DATA", '"' + print + '"');
    std::string badUtf8 = valid;
    // The message ends in p"}, so the third byte from the end is the last p. 0xff never occurs in
    // UTF-8, and placing it there means a check of only the beginning would miss it.
    badUtf8[badUtf8.size() - 3] = '\xff';
    // The case that is not JSON loses its last two bytes, the quote and the brace, so its string
    // never ends. A null errorStart leaves the error lines unchecked.
    const struct {
        const char* name;
        std::string large;
        std::optional<std::uint16_t> closedWith;  // nothing: stays open
        const char* errorStart;
    } cases[] = {
        {"valid", valid, std::nullopt, nullptr},
        {"not UTF-8", badUtf8, 1007, nullptr},
        {"not JSON", valid.substr(0, valid.size() - 2), 0, "invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sender = connectPeer(), reader = connectPeer();
        const std::string after = envelope("TICKET", "1");
        // Both frames go out in one write, so the small one is already behind the large one while
        // that is being checked.
        ASSERT_TRUE(sender.sendRaw(clientFrame(1, c.large) + clientFrame(1, after), 30s));
        if (!c.closedWith) {
            EXPECT_TRUE(reader.receiveText(30s) == c.large);
            EXPECT_EQ(reader.receiveText(), after);
        } else {
            EXPECT_TRUE(sender.waitClosed(30s));
            EXPECT_EQ(sender.closeCode(), c.closedWith);
            // Silence here covers both messages: the failed one was not relayed, and neither was
            // the valid ticket behind it.
            EXPECT_FALSE(reader.receiveText(200ms).has_value());
        }
        const auto errors = errorLines();
        if (c.errorStart) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors.back().starts_with(std::string("Error: ") + c.errorStart))
                << errors.back();
        }
        sender.close();
        reader.close();
        // The next case starts only once the relay has dropped both peers, so they cannot be among
        // its recipients.
        ASSERT_TRUE(eventually([&] { return server_->clientsById().empty(); }));
    }
}

// Every number and string goes out byte for byte as the device wrote it,
// and the log shows it so; only whitespace between tokens goes.
TEST_F(RelayPolicyTest, NumbersAndStringsPassExactlyAsSent) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    // A minus sign and 400 digits, far beyond the range of a double, which ends near 1.8e308.
    const std::string digits400 = "-4" + std::string(399, '2');
    // Many of these would change if parsed into a number and written again: 2.50 would lose its
    // zero, 1e400 overflows a double, and 18446744073709551616 is one more than 64 unsigned bits
    // hold. The spaced entries lose whitespace between tokens but keep the two spaces inside "x
    // y".
    const std::pair<std::string, std::string> cases[] = {
        {R"({"price":2.5,"id":123456789012345678901,"q":1E3})",
         R"({"price":2.5,"id":123456789012345678901,"q":1E3})"},
        {"2.50", "2.50"},
        {"1E3", "1E3"},
        {"-0", "-0"},
        {"1e400", "1e400"},
        {"-1e400", "-1e400"},
        {"1e99999999999999999999", "1e99999999999999999999"},
        {"[ -1E-99999999999999999999 , 0e99999999999999999999 ]",
         "[-1E-99999999999999999999,0e99999999999999999999]"},
        {"5e-324", "5e-324"},
        {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
        {"18446744073709551616", "18446744073709551616"},
        {digits400, digits400},
        {"[ 1 ,\n 2.50 , 1e400 ]", "[1,2.50,1e400]"},
        {R"({ "b" : "x  y" , "a" : [ ] })", R"({"b":"x  y","a":[]})"},
    };
    std::vector<std::string> expectedLog;
    for (const auto& [sent, relayed] : cases) {
        SCOPED_TRACE(sent);
        a.sendText(envelope("ORDER", sent));
        EXPECT_EQ(b.receiveText(), envelope("ORDER", relayed));
        // The log is expected to show the relayed form, without the whitespace that was sent.
        expectedLog.push_back(relayed);
    }
    // A string's escapes pass as sent; the log shows the text they stand for.
    a.sendText(envelope("ORDER", R"("caf\u00e9 \"2.50\"")"));
    EXPECT_EQ(b.receiveText(), envelope("ORDER", R"("caf\u00e9 \"2.50\"")"));
    expectedLog.push_back("café \"2.50\"");
    EXPECT_EQ(logLines(), expectedLog);
    EXPECT_TRUE(errorLines().empty());
}

// Only a string at the top level loses its quotes and has its escapes decoded. Strings inside an
// array or object keep both, so ["a\"b",[]] comes out unchanged.
TEST(TextForm, ShowsStringsBareAndEverythingElseAsSent) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("plain text")", "plain text"},
        {R"("tab\there \u00e9")", "tab\there é"},
        {"null", "null"},
        {"true", "true"},
        {"-7", "-7"},
        {"2.50", "2.50"},
        {"1e300", "1e300"},
        {R"({ "z" : 1, "a" : [2.5,"x", null], "m":{}})", R"({"z":1,"a":[2.5,"x",null],"m":{}})"},
        {R"(["a\"b",[]])", R"(["a\"b",[]])"},
        {R"("")", ""},
    };
    for (const auto& [data, text] : cases) {
        SCOPED_TRACE(data);
        const std::string message = R"({"event":"E","data":)" + std::string(data) + "}";
        const vesk::detail::Envelope envelope(message);
        EXPECT_EQ(marlinth::textForm(vesk::EventData(envelope)), text);
    }
}

}  // namespace
