// A relay with device keys: who gets in, in which forms, and what happens to
// devices whose key leaves the list.
#include "vesk/device_keys.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/relay_fixture.hpp"

namespace {
using namespace marlinth::test;
using vesk::DeviceKey;
using vesk::DeviceKeys;
using vesk::VeskClient;

const std::string keyA = "Qm9vdHMtYW5kLXNob2VzLXRpbGwtMQ_A-0123456789";
const std::string keyB = "c2Vjb25kLXRpbGwta2V5LWZvci10ZXN0cw_B-987654";
const std::string keyC = "dGhpcmQtZGV2aWNlLWtleS1mb3ItdGVzdHM_C-5555";

// The list is const once built, so changing the keys means handing the relay a new list.
std::shared_ptr<const DeviceKeys> keys(std::vector<DeviceKey> entries) {
    return std::make_shared<const DeviceKeys>(std::move(entries));
}

// Clients relay "ORDER" to everyone else; the keys are set before anyone comes.
class DeviceKeysTest : public RelayFixture {
protected:
    DeviceKeysTest() {
        onRelay([this] {
            server_->setDeviceKeys(keys({{"till-1", keyA}, {"till-2", keyB}}));
            server_->connectCallback = [this](const std::shared_ptr<VeskClient>& client) {
                names_.emplace_back(client->deviceName());
                // The handler takes a raw pointer because a shared_ptr stored in the client's own
                // handler would keep the client alive through itself.
                client->onEvent("ORDER",
                                [this, client = client.get()](const vesk::EventData& data) {
                                    server_->broadcastFrom(*client, "ORDER", data);
                                });
            };
        });
    }
    // The callbacks use names_, which is destroyed before the base fixture, so they must be
    // detached here and not left to the base destructor.
    ~DeviceKeysTest() override { detachCallbacks(); }

    // No log or output line carries any key, listed or guessed.
    void expectNoKeyInOutput(const std::vector<std::string>& secrets) {
        std::vector<std::string> lines = logLines();
        for (auto& line : errorLines()) lines.push_back(line);
        // Twelve leading characters are enough to match, so a key that was logged cut short is
        // found as well.
        for (const auto& line : lines)
            for (const auto& secret : secrets)
                EXPECT_EQ(line.find(secret.substr(0, 12)), std::string::npos) << line;
    }

    std::vector<std::string> names_;  // touched on the relay's loop only
};

std::string statusLine(const std::string& reply) {
    // A reply without a line end comes back whole, because substr accepts npos as a length.
    return reply.substr(0, reply.find("\r\n"));
}

TEST_F(DeviceKeysTest, OnlyAnUpgradeThatCarriesAListedKeyInOneAgreedFormGetsIn) {
    // Opcode 8 is a WebSocket close frame and 0x03e8 is status 1000, a normal closure. It is sent
    // right behind the request, so an admitted connection is asked to end at once.
    const std::string closing = clientFrame(8, "\x03\xe8");
    const std::string in = "HTTP/1.1 101 Switching Protocols";
    const std::string unauthorized =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n";
    const std::string escapedA = "%" + std::string("51") + keyA.substr(1);  // 'Q' as %51
    // The rows also settle which place wins. A bearer token beats a key in the path, so keyA there
    // with keyB in the header enters as till-2. A query key and a header must agree, and a listed
    // path doesn't rescue an unlisted query key. Two Authorization lines are refused even when
    // they carry the same key. "/%5" followed by the rest of keyA gives "%5m", which is no hex
    // escape.
    const struct {
        const char* name;
        std::string target;
        std::string headers;
        bool admitted;
        const char* deviceName;
    } cases[] = {
        {"as the path", "/" + keyA, "", true, "till-1"},
        {"as the query", "/?key=" + keyB, "", true, "till-2"},
        {"in a query among others", "/relay?v=2&key=" + keyA + "&x", "", true, "till-1"},
        {"as a bearer token", "/", "Authorization: Bearer " + keyB + "\r\n", true, "till-2"},
        {"as a bearer token, scheme in capitals", "/", "Authorization: BEARER " + keyA + "\r\n",
         true, "till-1"},
        {"percent-encoded in the path", "/" + escapedA, "", true, "till-1"},
        {"percent-encoded in the query", "/?key=" + escapedA, "", true, "till-1"},
        {"query and header naming the same", "/?key=" + keyA,
         "Authorization: Bearer " + keyA + "\r\n", true, "till-1"},
        {"beside a path of the device's own", "/" + keyA, "Authorization: Bearer " + keyB + "\r\n",
         true, "till-2"},
        {"none", "/", "", false, ""},
        {"a path that is no key", "/relay", "", false, ""},
        {"an unlisted key", "/" + keyC, "", false, ""},
        {"a prefix of a listed key", "/" + keyA.substr(0, keyA.size() - 1), "", false, ""},
        {"a listed key and more", "/" + keyA + "x", "", false, ""},
        {"a path that starts with a listed key", "/" + keyA + "/more", "", false, ""},
        {"an empty query key", "/?key=", "", false, ""},
        {"query and header that disagree", "/?key=" + keyA,
         "Authorization: Bearer " + keyB + "\r\n", false, ""},
        {"a listed path beside an unlisted query key", "/" + keyA + "?key=" + keyC, "", false, ""},
        {"two query keys that disagree", "/?key=" + keyA + "&key=" + keyB, "", false, ""},
        {"a broken escape", "/%5" + keyA.substr(1), "", false, ""},
        {"two Authorization lines", "/",
         "Authorization: Bearer " + keyA + "\r\nAuthorization: Bearer " + keyA + "\r\n", false, ""},
        {"another scheme", "/", "Authorization: Basic " + keyA + "\r\n", false, ""},
        {"the key in another parameter", "/?token=" + keyA, "", false, ""},
    };
    std::vector<std::string> admittedNames;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exchanges run one after another, so names_ fills in the order of the table and can
        // be compared with admittedNames as a sequence.
        const std::string reply =
            rawExchange(port(), upgradeRequest(c.target, c.headers) + closing);
        if (c.admitted) {
            EXPECT_EQ(statusLine(reply), in) << reply;
            admittedNames.emplace_back(c.deviceName);
        } else {
            // The whole reply is compared, not only its status line, so an extra header, a body or
            // an answer to the close frame would fail here.
            EXPECT_EQ(reply, unauthorized);  // nothing else, and no frame
        }
    }
    // names_ is read through onRelay because the connect callback writes it on the relay's loop.
    EXPECT_EQ(onRelay([&] { return names_; }), admittedNames);
    // One address, many refusals: one line, within the minute, naming it.
    std::size_t refusalLines = 0;
    for (const auto& line : logLines())
        refusalLines += line == "upgrade refused from 127.0.0.1: no listed device key";
    // Fourteen rows are refused, yet the log holds a single line for them.
    EXPECT_EQ(refusalLines, 1u);
    expectNoKeyInOutput({keyA, keyB, keyC});
}

TEST_F(DeviceKeysTest, KeyedDevicesRelayAndANewListClosesOnlyThoseWhoseEntryLeftIt) {
    WsPeer one = connectPeer({.target = "/" + keyA});
    WsPeer two = connectPeer({.target = "/?key=" + keyB});
    // The JSON is already compact with the event first, the form the relay writes, so sent and
    // received text can be compared directly.
    const std::string order = R"({"event":"ORDER","data":{"table":4}})";
    one.sendText(order);
    EXPECT_EQ(two.receiveText(), order);

    // till-2 is gone, till-3 is new: till-2's device is closed, till-1's stays.
    onRelay([this] { server_->setDeviceKeys(keys({{"till-1", keyA}, {"till-3", keyC}})); });
    ASSERT_TRUE(two.waitClosed());
    // 1008 is the WebSocket status for a policy violation.
    EXPECT_EQ(two.closeCode(), 1008);
    WsPeer three = connectPeer({.headers = {{"Authorization", "Bearer " + keyC}}});
    // till-1 appears once: its connection survived the new list and didn't go through the connect
    // callback again.
    EXPECT_EQ(onRelay([&] { return names_; }),
              (std::vector<std::string>{"till-1", "till-2", "till-3"}));
    three.sendText(order);
    EXPECT_EQ(one.receiveText(), order);
    // keyB has left the list, so the handshake itself fails and the constructor throws.
    EXPECT_THROW(WsPeer(port(), {.target = "/" + keyB}), std::exception);

    // The same name with a new key is another entry: the old key's device goes.
    onRelay([this] { server_->setDeviceKeys(keys({{"till-1", keyB}, {"till-3", keyC}})); });
    // The peer came in as till-1 with keyA. The name is still listed, but with keyB, so the pair
    // no longer matches.
    ASSERT_TRUE(one.waitClosed());
    EXPECT_EQ(one.closeCode(), 1008);

    // Keys turned off close no one.
    onRelay([this] { server_->setDeviceKeys(nullptr); });
    // With a null list a peer without a key is admitted.
    WsPeer open = connectPeer();
    open.sendText(order);
    EXPECT_EQ(three.receiveText(), order);
    // Staying open can't be waited for as an event, so the test allows a short span in which a
    // closure would show up.
    EXPECT_FALSE(three.waitClosed(200ms));
    expectNoKeyInOutput({keyA, keyB, keyC});
}

TEST(DeviceKeyList, RefusesWhatCannotBeAKeyAndNamesTheEntryNeverTheKey) {
    // Each row breaks one rule. The short key has 21 characters, one under the minimum, while the
    // key with '+' has 23 and fails for its character alone.
    const struct {
        const char* name;
        std::vector<DeviceKey> entries;
        const char* says;
    } cases[] = {
        {"short key", {{"till-1", "abcdefghijklmnopqrstu"}}, "the key of till-1 is not"},
        {"key with a '+'", {{"till-1", "abcdefghijklmnopqrstu+v"}}, "the key of till-1 is not"},
        {"empty name", {{"", keyA}}, "a device name wants"},
        {"name with a space", {{"till 1", keyA}}, "a device name wants"},
        {"name twice", {{"till-1", keyA}, {"till-1", keyB}}, "till-1 is listed twice"},
        {"key twice", {{"till-1", keyA}, {"till-2", keyA}}, "the key of till-2 is also"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The constructor does the checking, so a bad list doesn't become an object that could
            // reach the relay.
            DeviceKeys refused(c.entries);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(keyA.substr(0, 12)), std::string::npos);
        }
    }
    const DeviceKeys listed({{"till-1", keyA}});
    // find looks up by key alone and gives null for an unlisted one; holds wants name and key to
    // match together, so keyA under the name till-2 is not held.
    EXPECT_EQ(listed.find(keyA)->name, "till-1");
    EXPECT_EQ(listed.find(keyB), nullptr);
    EXPECT_TRUE(listed.holds({"till-1", keyA}));
    EXPECT_FALSE(listed.holds({"till-2", keyA}));
}

}  // namespace
