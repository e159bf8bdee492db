#include "core/relay_policy.hpp"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "detail/envelope.hpp"
#include "support/relay_fixture.hpp"

namespace {
namespace json = boost::json;
using namespace marlinth::test;
using marlinth::relayedEventKinds;

class RelayPolicyTest : public RelayFixture {
protected:
    RelayPolicyTest() {
        onRelay([this] {
            server_->connectCallback = [this](const std::shared_ptr<vesk::VeskClient>& client) {
                marlinth::attachRelayHandlers(server_, client);
            };
        });
    }
    std::size_t connectedCount() {
        return onRelay([this] { return server_->clientsById().size(); });
    }
};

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
    for (auto* peer : {&a, &b})
        for (int i = 0; i < 2; ++i) EXPECT_EQ(peer->receiveText(), envelope("ORDER", "1"));
    a.sendText(envelope("ORDER", "\"sentinel\""));
    EXPECT_EQ(b.receiveText(), envelope("ORDER", "\"sentinel\""));
    EXPECT_EQ(c.receiveText(), envelope("ORDER", "\"sentinel\""));
    expectedLog.insert(expectedLog.end(), {"1", "1", "sentinel"});
    EXPECT_EQ(logLines(), expectedLog);
}

TEST_F(RelayPolicyTest, OtherNamesAreNeitherRelayedNorLogged) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    for (const char* name : {"order", "Order", "ORDER ", "", "UNKNOWN", "get_count", "TICKETS"})
        a.sendText(envelope(name, "1"));
    a.sendText(R"({"event":"I_AM_AWAKE"})");
    EXPECT_EQ(b.receiveText(), R"({"event":"I_AM_AWAKE","data":null})");  // came first
    EXPECT_EQ(a.receiveText(100ms), std::nullopt);  // nothing answers the ping
    EXPECT_EQ(logLines(), std::vector<std::string>{"null"});
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(RelayPolicyTest, RelayedEnvelopeIsBuiltAnewAndLateComersGetNothingOld) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    a.sendText(R"({"id":7,"data":{"b":[1,{"c":null}],"a":"x"},"event":"CUSTOMER","x":1})");
    EXPECT_EQ(b.receiveText(), R"({"event":"CUSTOMER","data":{"b":[1,{"c":null}],"a":"x"}})");
    auto late = connectPeer();
    ASSERT_EQ(connectedCount(), 3u);
    a.sendText(envelope("TICKET", "2"));
    EXPECT_EQ(late.receiveText(), envelope("TICKET", "2"));
}

TEST_F(RelayPolicyTest, LoneSenderIsStillLogged) {
    auto a = connectPeer();
    a.sendText(envelope("PAYMENT_RECORD", R"("paid")"));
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
    std::string data(cap - envelope("PRINT_DATA", "").size(), 'p');  // a string, quotes included
    data.front() = data.back() = '"';
    const std::string message = envelope("PRINT_DATA", data);
    ASSERT_EQ(message.size(), cap);
    a.sendText(message, 30s);  // Wine's sockets take seconds for 64 MiB
    for (auto* reader : {&b, &c}) {
        const auto received = reader->receiveText(30s);
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(*received == message);
    }
    EXPECT_TRUE(errorLines().empty());
}

// Every number and string goes out byte for byte as the device wrote it,
// and the log shows it so; only whitespace between tokens goes.
TEST_F(RelayPolicyTest, NumbersAndStringsPassExactlyAsSent) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    const std::string digits400 = "-4" + std::string(399, '2');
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
        expectedLog.push_back(relayed);
    }
    // A string's escapes pass as sent; the log shows the text they stand for.
    a.sendText(envelope("ORDER", R"("caf\u00e9 \"2.50\"")"));
    EXPECT_EQ(b.receiveText(), envelope("ORDER", R"("caf\u00e9 \"2.50\"")"));
    expectedLog.push_back("café \"2.50\"");
    EXPECT_EQ(logLines(), expectedLog);
    EXPECT_TRUE(errorLines().empty());
}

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
