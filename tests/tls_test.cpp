// wss:// beside ws:// on one port: relaying between both kinds, TLS
// required, bad handshakes, new credentials, and the files' errors.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/relay_fixture.hpp"
#include "support/test_certificate.hpp"
#include "support/tls_peer.hpp"
#include "vesk/tls_credentials.hpp"

namespace {
using namespace marlinth::test;
using vesk::TlsCredentials;
using vesk::VeskClient;
namespace asio = boost::asio;

const std::string order = R"({"event":"ORDER","data":{"table":4,"items":["tea","scone"]}})";

// Clients relay "ORDER" to everyone else; the relay has a certificate.
class TlsTest : public RelayFixture {
protected:
    TlsTest()
        : certificate_(makeTestCertificate("tls")),
          trusting_(trustingContext(certificate_.certificatePem)) {
        const auto credentials =
            TlsCredentials::fromPemFiles(certificate_.certificateFile, certificate_.keyFile);
        onRelay([this, credentials] {
            server_->setTlsCredentials(credentials);
            server_->connectCallback = [this](const std::shared_ptr<VeskClient>& client) {
                client->onEvent("ORDER",
                                [this, client = client.get()](const vesk::EventData& data) {
                                    server_->broadcastFrom(*client, "ORDER", data);
                                });
            };
        });
    }
    ~TlsTest() override { detachCallbacks(); }

    TestCertificate certificate_;
    asio::ssl::context trusting_;
};

TEST_F(TlsTest, SecureAndPlainDevicesRelayToEachOtherOnOnePort) {
    TlsPeer till(port(), trusting_);
    WsPeer kitchen = connectPeer();
    TlsPeer tablet(port(), trusting_, "/any/path?x=1");
    EXPECT_EQ(SSL_version(till.native()), TLS1_3_VERSION);
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(till.native(), &protocol, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(protocol), length), "http/1.1");

    till.sendText(order);
    EXPECT_EQ(kitchen.receiveText(), order);
    EXPECT_EQ(tablet.receiveText(), order);
    // One TLS record, several, and more than one write of the relay's.
    for (const std::size_t size : {std::size_t(20000), std::size_t(3) << 20}) {
        SCOPED_TRACE(size);
        const std::string large = R"({"event":"ORDER","data":")" + std::string(size, 'p') + "\"}";
        kitchen.sendText(large);
        EXPECT_TRUE(till.receiveText() == large);
        EXPECT_TRUE(tablet.receiveText() == large);
    }
    tablet.sendText(order);
    EXPECT_EQ(till.receiveText(), order);
    EXPECT_EQ(kitchen.receiveText(), order);
}

TEST_F(TlsTest, RequiredTlsRefusesPlainRequestsWith403AndServesTlsOnes) {
    onRelay([this] { server_->setRequireTls(true); });
    const std::string reply = rawExchange(port(), upgradeRequest("/") + clientFrame(8, "\x03\xe8"));
    EXPECT_EQ(reply, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    TlsPeer till(port(), trusting_), tablet(port(), trusting_);
    till.sendText(order);
    EXPECT_EQ(tablet.receiveText(), order);
}

// None of these leaves anything behind: a device that follows is served.
TEST_F(TlsTest, OldVersionsAndBadHandshakesAreRefusedWithoutHarm) {
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        SCOPED_TRACE(version);
        auto old = trustingContext(certificate_.certificatePem, version);
        EXPECT_THROW(TlsPeer(port(), old), std::exception);
    }
    const struct {
        const char* name;
        std::string bytes;
    } garbage[] = {
        {"a record header and noise", std::string("\x16\x03\x01\x00\x10", 5) + "0123456789abcdef"},
        {"a record too long", std::string("\x16\x03\x01\xff\xff", 5) + std::string(100, 'x')},
        {"an alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7)},
    };
    for (const auto& g : garbage) {
        SCOPED_TRACE(g.name);
        const std::string reply = rawExchange(port(), g.bytes, 2s);
        EXPECT_EQ(reply.find("HTTP/1.1 101"), std::string::npos);
    }
    // A stranger to the certificate does not get in either.
    const auto other = makeTestCertificate("other");
    auto wrongTrust = trustingContext(other.certificatePem);
    EXPECT_THROW(TlsPeer(port(), wrongTrust), std::exception);

    TlsPeer till(port(), trusting_);
    WsPeer kitchen = connectPeer();
    till.sendText(order);
    EXPECT_EQ(kitchen.receiveText(), order);
    EXPECT_EQ(onRelay([this] { return server_->clientsById().size(); }), 2u);
}

TEST_F(TlsTest, AReconnectingDeviceResumesItsSession) {
    SSL_SESSION* session = nullptr;
    {
        TlsPeer first(port(), trusting_);
        first.sendText(order);  // the tickets come after the handshake
        TlsPeer other(port(), trusting_);
        other.sendText(order);
        EXPECT_EQ(first.receiveText(), order);
        session = SSL_get1_session(first.native());
    }
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
    TlsPeer again(port(), trusting_, "/", session);
    EXPECT_EQ(SSL_session_reused(again.native()), 1);
    SSL_SESSION_free(session);
}

TEST_F(TlsTest, NewCredentialsServeNewConnectionsWhileOpenOnesGoOn) {
    TlsPeer before(port(), trusting_);
    const auto renewed = makeTestCertificate("renewed");
    onRelay([this,
             credentials = TlsCredentials::fromPemFiles(renewed.certificateFile, renewed.keyFile)] {
        server_->setTlsCredentials(credentials);
    });
    EXPECT_THROW(TlsPeer(port(), trusting_), std::exception);  // the old certificate is gone
    auto trustingRenewed = trustingContext(renewed.certificatePem);
    TlsPeer after(port(), trustingRenewed);
    after.sendText(order);
    EXPECT_EQ(before.receiveText(), order);
    before.sendText(order);
    EXPECT_EQ(after.receiveText(), order);
}

// Records sealed ahead count in the send budget like the frames they hold,
// and a peer cut off mid-frame still reads a whole stream up to its close.
TEST_F(TlsTest, StalledSecurePeersAreCutOverTheSendBudgetAndTheReaderGetsEverything) {
    onRelay([this] { server_->setSendBudget(16u << 20); });
    WsPeer sender = connectPeer(), reader = connectPeer();
    TlsPeer stalled1(port(), trusting_), stalled2(port(), trusting_);
    const std::string filler(1u << 20, 'x');
    std::size_t mostHeld = 0;
    for (int i = 0; i < 48; ++i) {  // 48 MiB: under each peer's 64 MiB, over the budget
        const std::string event =
            R"({"event":"ORDER","data":[)" + std::to_string(i) + ",\"" + filler + "\"]}";
        sender.sendText(event);
        const auto received = reader.receiveText();
        ASSERT_TRUE(received && *received == event) << "event " << i;
        mostHeld = std::max(mostHeld, onRelay([this] { return server_->unsentBytes(); }));
    }
    EXPECT_LT(mostHeld, std::size_t(16 + 2) << 20);  // a turn may pass it by one message
    for (TlsPeer* peer : {&stalled1, &stalled2}) {
        EXPECT_TRUE(peer->waitClosed(20s));
        EXPECT_EQ(peer->closeCode(), 1008);
    }
}

TEST(TlsFiles, EachUnusableFileIsNamedOrTheMismatchSaid) {
    const auto one = makeTestCertificate("files-one");
    const auto two = makeTestCertificate("files-two");
    const std::string missing = ::testing::TempDir() + "marlinth-no-such.pem";
    const struct {
        const char* name;
        std::string certificate, key;
        std::string says;
    } cases[] = {
        {"no certificate file", missing, one.keyFile,
         "cannot read the TLS certificate " + missing + ": "},
        {"no key file", one.certificateFile, missing, "cannot read the TLS key " + missing + ": "},
        {"a key as the certificate", one.keyFile, one.keyFile,
         "the TLS certificate " + one.keyFile + " holds no PEM certificate"},
        {"a certificate as the key", one.certificateFile, one.certificateFile,
         "the TLS key " + one.certificateFile + " holds no PEM private key"},
        {"another certificate's key", one.certificateFile, two.keyFile,
         "the TLS key " + two.keyFile + " does not match the certificate " + one.certificateFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TlsCredentials::fromPemFiles(c.certificate, c.key);
            ADD_FAILURE() << "taken";
        } catch (const vesk::TlsFileError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
        }
    }
    const auto good = TlsCredentials::fromPemFiles(one.certificateFile, one.keyFile);
    const auto left = good->notAfter() - std::chrono::system_clock::now();
    EXPECT_GT(left, std::chrono::hours(24 * 29));
    EXPECT_LT(left, std::chrono::hours(24 * 31));
}

}  // namespace
