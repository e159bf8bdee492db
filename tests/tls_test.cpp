// wss:// beside ws:// on one port: relaying between both kinds over every
// cipher suite and through key updates, TLS required, bad handshakes,
// forged records, new credentials, and the files' errors.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "support/relay_fixture.hpp"
#include "support/run_until.hpp"
#include "support/test_certificate.hpp"
#include "support/tls_peer.hpp"
#include "vesk/tls_credentials.hpp"

namespace {
using namespace marlinth::test;
using vesk::TlsCredentials;
using vesk::VeskClient;
namespace asio = boost::asio;

const std::string order = R"({"event":"ORDER","data":{"table":4,"items":["tea","scone"]}})";

// A TLS client of OpenSSL's over memory buffers, so that the test decides
// which of its records reach the relay, how, and in what pieces. Every wait
// has a deadline.
class RawTlsClient {
public:
    explicit RawTlsClient(unsigned short port)
        : socket_(context_), tls_(SSL_CTX_new(TLS_client_method())) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(asio::ip::tcp::no_delay(true));  // a piece is a segment
        ssl_ = SSL_new(tls_);
        SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(ssl_);
        while (SSL_do_handshake(ssl_) != 1) {
            send(sealed());
            if (!receive())
                throw std::runtime_error("no TLS handshake");
        }
        send(sealed());
    }
    ~RawTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(tls_);
    }

    // The records of plaintext, not sent.
    std::string seal(std::string_view plaintext) {
        SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
        return sealed();
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Plaintext up to and with until, or all there was once the connection ended.
    std::string readUntil(std::string_view until) {
        std::string text;
        char chunk[4096];
        while (text.find(until) == std::string::npos) {
            const int read = SSL_read(ssl_, chunk, sizeof chunk);
            if (read > 0)
                text.append(chunk, static_cast<std::size_t>(read));
            else if (!receive())
                break;
        }
        return text;
    }
    // True once the relay has ended the connection.
    bool waitClosed() {
        while (receive()) {}
        return ended_;
    }

private:
    std::string sealed() {
        std::string bytes;
        char chunk[4096];
        int read;
        while ((read = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(read));
        return bytes;
    }
    // What the socket brings, into OpenSSL; false at its end or the deadline.
    bool receive() {
        char chunk[16384];
        std::size_t got = 0;
        bool done = false;
        boost::system::error_code error;
        socket_.async_read_some(asio::buffer(chunk),
                                [&](boost::system::error_code ec, std::size_t n) {
                                    error = ec;
                                    got = n;
                                    done = true;
                                });
        if (!runUntil(context_, [&] { return done; }, defaultTimeout)) {
            socket_.cancel();
            runUntil(context_, [&] { return done; }, defaultTimeout);
            return false;
        }
        if (error) {
            ended_ = true;
            return false;
        }
        BIO_write(SSL_get_rbio(ssl_), chunk, static_cast<int>(got));
        return true;
    }

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
    SSL_CTX* tls_;
    SSL* ssl_ = nullptr;
    bool ended_ = false;
};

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

// The records of every suite a device may agree on, both ways, and through
// key updates of either side's asking under TLS 1.3.
TEST_F(TlsTest, EverySuiteRelaysBothWaysAndThroughKeyUpdates) {
    const struct {
        int version;
        const char* name;  // as OpenSSL names it, offered alone
    } suites[] = {
        {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256"},
        {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"},
        {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    const std::string large = R"({"event":"ORDER","data":")" + std::string(40000, 'q') + "\"}";
    for (const auto& suite : suites) {
        SCOPED_TRACE(suite.name);
        auto offering = trustingContext(certificate_.certificatePem, suite.version);
        if (suite.version == TLS1_3_VERSION)
            SSL_CTX_set_ciphersuites(offering.native_handle(), suite.name);
        else
            SSL_CTX_set_cipher_list(offering.native_handle(), suite.name);
        TlsPeer till(port(), offering), tablet(port(), offering);
        EXPECT_STREQ(SSL_get_cipher_name(till.native()), suite.name);
        till.sendText(large);
        EXPECT_TRUE(tablet.receiveText() == large);
        tablet.sendText(order);
        EXPECT_EQ(till.receiveText(), order);
        if (suite.version != TLS1_3_VERSION)
            continue;
        // The relay answers an update asked for with one of its own.
        ASSERT_EQ(SSL_key_update(till.native(), SSL_KEY_UPDATE_REQUESTED), 1);
        till.sendText(order);
        EXPECT_EQ(tablet.receiveText(), order);
        tablet.sendText(large);
        EXPECT_TRUE(till.receiveText() == large);
        ASSERT_EQ(SSL_key_update(tablet.native(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
        tablet.sendText(order);
        EXPECT_EQ(till.receiveText(), order);
    }
}

// Frames that share records, and records that come in pieces, are read as
// the frames they hold: the end of a large message and the small ones after
// it in one record, taken apart across reads.
TEST_F(TlsTest, FramesSharingRecordsAndRecordsInPiecesArriveWholeAndInOrder) {
    const std::string large = R"({"event":"ORDER","data":")" + std::string(100000, 'r') + "\"}";
    const std::string second = R"({"event":"ORDER","data":2})";
    for (const std::size_t piece : {std::size_t(0), std::size_t(1000), std::size_t(7)}) {
        SCOPED_TRACE(piece);
        WsPeer kitchen = connectPeer();
        RawTlsClient till(port());
        till.send(till.seal(upgradeRequest("/")));
        ASSERT_EQ(till.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
        const std::string records =
            till.seal(clientFrame(1, large) + clientFrame(1, order) + clientFrame(1, second));
        if (piece == 0)
            till.send(records);
        for (std::size_t at = 0; piece > 0 && at < records.size(); at += piece)
            till.send(std::string_view(records).substr(at, piece));
        EXPECT_TRUE(kitchen.receiveText() == large);
        EXPECT_EQ(kitchen.receiveText(), order);
        EXPECT_EQ(kitchen.receiveText(), second);
    }
}

// A record changed, replayed or put out of order on its way ends its
// connection, and none of it is relayed.
TEST_F(TlsTest, AForgedReplayedOrReorderedRecordEndsItsConnectionUnrelayed) {
    const std::string second = R"({"event":"ORDER","data":2})";
    enum class Tamper { flipTag, replay, swap };
    const struct {
        const char* name;
        Tamper tamper;
    } cases[] = {
        {"a bit of its tag flipped", Tamper::flipTag},
        {"a record sent again", Tamper::replay},
        {"two records swapped", Tamper::swap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsPeer kitchen = connectPeer();
        RawTlsClient till(port());
        till.send(till.seal(upgradeRequest("/")));
        ASSERT_EQ(till.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
        std::string first = till.seal(clientFrame(1, order));
        const std::string next = till.seal(clientFrame(1, second));
        switch (c.tamper) {
            case Tamper::flipTag:
                first.back() ^= 1;
                till.send(first);
                break;
            case Tamper::replay:
                till.send(first);
                EXPECT_EQ(kitchen.receiveText(), order);
                till.send(first);
                break;
            case Tamper::swap:
                till.send(next + first);
                break;
        }
        EXPECT_TRUE(till.waitClosed());
        EXPECT_EQ(kitchen.receiveText(300ms), std::nullopt);
    }
    TlsPeer tablet(port(), trusting_);
    WsPeer kitchen = connectPeer();
    tablet.sendText(order);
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

// Resumed, a connection's records are numbered as after a full handshake.
TEST_F(TlsTest, AReconnectingDeviceResumesItsSession) {
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        auto offering = trustingContext(certificate_.certificatePem, version);
        SSL_SESSION* session = nullptr;
        {
            TlsPeer first(port(), offering);
            first.sendText(order);  // the tickets come after the handshake
            TlsPeer other(port(), offering);
            other.sendText(order);
            EXPECT_EQ(first.receiveText(), order);
            session = SSL_get1_session(first.native());
        }
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
        TlsPeer again(port(), offering, "/", session), other(port(), offering);
        EXPECT_EQ(SSL_session_reused(again.native()), 1);
        again.sendText(order);
        EXPECT_EQ(other.receiveText(), order);
        other.sendText(order);
        EXPECT_EQ(again.receiveText(), order);
        SSL_SESSION_free(session);
    }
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
