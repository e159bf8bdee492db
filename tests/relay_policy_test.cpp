#include "relay_policy.hpp"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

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

TEST_F(RelayPolicyTest, LargePrintDataIsRelayedIntact) {
    auto a = connectPeer(), b = connectPeer();
    ASSERT_EQ(connectedCount(), 2u);
    const std::string data = "\"" + std::string(60u << 20, 'p') + "\"";
    a.sendText(envelope("PRINT_DATA", data), 30s);  // Wine's sockets take seconds for 60 MiB
    const auto received = b.receiveText(30s);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(*received == envelope("PRINT_DATA", data));
}

TEST(TextForm, RendersEachKindReadably) {
    const std::pair<const char*, const char*> cases[] = {
        {R"("plain text")", "plain text"},
        {"null", "null"},
        {"true", "true"},
        {"false", "false"},
        {"42", "42"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"2.5", "2.5"},
        {"1e300", "1e+300"},
        {R"({"z":1,"a":[2.5,"x",null],"m":{}})", R"({"z":1,"a":[2.5,"x",null],"m":{}})"},
        {R"(["a\"b",[]])", R"(["a\"b",[]])"},
        {R"("")", ""},
    };
    for (const auto& [json, text] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(marlinth::textForm(json::parse(json)), text);
    }
}

}  // namespace
