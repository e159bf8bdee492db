// wss:// beside ws:// on one port: relaying between both kinds over every
// cipher suite and through key updates, small records, TLS required, bad
// handshakes, records that break the rules and floods of them, resumed
// sessions, new credentials, and the files' errors.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/raw_tls_client.hpp"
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
// connection with bad_record_mac, and none of it is relayed.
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
        EXPECT_EQ(till.alert(), SSL_AD_BAD_RECORD_MAC);
        EXPECT_EQ(kitchen.receiveText(300ms), std::nullopt);
    }
    TlsPeer tablet(port(), trusting_);
    WsPeer kitchen = connectPeer();
    tablet.sendText(order);
    EXPECT_EQ(kitchen.receiveText(), order);
}

// Records that TLS forbids after the handshake, each sealed by hand with
// the connection's keys where it needs them: the relay answers with the
// alert that names the fault, and relays nothing of the connection again.
TEST_F(TlsTest, RecordsThatBreakTheRulesGetTheirAlertAndEndTheConnection) {
    using Client = RawTlsClient;
    const struct {
        const char* name;
        std::string (*records)(Client&);
        int alert;
    } cases[] = {
        {"two key updates in one record",
         [](Client& c) { return c.sealOwn(22, Client::keyUpdate(0) + Client::keyUpdate(0)); },
         SSL_AD_UNEXPECTED_MESSAGE},
        {"a key update that asks neither yes nor no",
         [](Client& c) { return c.sealOwn(22, Client::keyUpdate(2)); }, SSL_AD_ILLEGAL_PARAMETER},
        {"a key update broken off by data",
         [](Client& c) {
             std::string records = c.sealOwn(22, Client::keyUpdate(0).substr(0, 3));
             return records + c.sealOwn(23, clientFrame(1, order));
         },
         SSL_AD_UNEXPECTED_MESSAGE},
        {"more than 2^14 bytes of plaintext",
         [](Client& c) { return c.sealOwn(23, std::string((1u << 14) + 1, 'x')); },
         SSL_AD_RECORD_OVERFLOW},
        {"padding with no content type",
         [](Client& c) { return c.sealInner(std::string(16, '\0')); },
         SSL_AD_UNEXPECTED_MESSAGE},
        {"an empty alert", [](Client& c) { return c.sealOwn(21, ""); }, SSL_AD_UNEXPECTED_MESSAGE},
        {"a change_cipher_spec after the handshake",
         [](Client&) { return std::string("\x14\x03\x03\x00\x01\x01", 6); },
         SSL_AD_UNEXPECTED_MESSAGE},
        {"a record longer than TLS allows",
         [](Client&) {
             return std::string("\x17\x03\x03\x48\x01", 5) + std::string(0x4801, 'x');
         },
         SSL_AD_RECORD_OVERFLOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsPeer kitchen = connectPeer();
        Client till(port());
        till.send(till.sealOwn(23, upgradeRequest("/")));
        ASSERT_EQ(till.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
        till.send(till.sealOwn(23, clientFrame(1, order)));
        EXPECT_EQ(kitchen.receiveText(), order);
        const std::string records = c.records(till);
        till.send(records + till.sealOwn(23, clientFrame(1, order)));
        EXPECT_TRUE(till.waitClosed());
        EXPECT_EQ(till.alert(), c.alert);
        EXPECT_EQ(kitchen.receiveText(300ms), std::nullopt);
    }
}

// What TLS allows, however rare: a key update in pieces, one asked of the
// relay (answered with its own), and a Finished spread over two records.
TEST_F(TlsTest, KeyUpdatesAndAFinishedInPiecesAreTakenAsTheyMayCome) {
    for (const bool splitFinished : {false, true}) {
        SCOPED_TRACE(splitFinished ? "the Finished in two records" : "one Finished record");
        WsPeer kitchen = connectPeer();
        RawTlsClient till(port(), {.splitFinished = splitFinished});
        till.send(till.sealOwn(23, upgradeRequest("/")));
        ASSERT_EQ(till.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
        const std::string update = RawTlsClient::keyUpdate(1);
        const std::string firstPiece = till.sealOwn(22, update.substr(0, 2));
        till.send(firstPiece + till.sealOwn(22, update.substr(2)));
        till.nextKeys();
        till.send(till.sealOwn(23, clientFrame(1, order)));
        EXPECT_EQ(kitchen.receiveText(), order);
        // Read through the relay's next keys.
        kitchen.sendText(order);
        EXPECT_NE(till.readUntil("scone").find("scone"), std::string::npos);
        EXPECT_EQ(till.alert(), std::nullopt);
    }
}

// One device's key updates, however many, hold no other device back: a
// record full of them (refused), a run of them with nothing between, and one
// before every byte of an event (each answered), beside a pair that keeps
// relaying.
TEST_F(TlsTest, AFloodOfKeyUpdatesHoldsNoOtherDeviceBack) {
    WsPeer kitchen = connectPeer(), tablet = connectPeer();
    const auto relayedBeside = [&] {
        tablet.sendText(order);
        return kitchen.receiveText() == order;
    };
    const std::string asked = RawTlsClient::keyUpdate(1);
    {
        RawTlsClient flooder(port());
        flooder.send(flooder.sealOwn(23, upgradeRequest("/")));
        ASSERT_EQ(flooder.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
        std::string updates;
        for (int i = 0; i < 3276; ++i) updates += asked;
        flooder.send(flooder.sealOwn(22, updates));
        EXPECT_TRUE(flooder.waitClosed());
        EXPECT_EQ(flooder.alert(), SSL_AD_UNEXPECTED_MESSAGE);
        EXPECT_TRUE(relayedBeside());
    }
    // Never read, so that every answer waits in the relay: a run of updates,
    // then one before every byte of an event.
    RawTlsClient flooder(port());
    flooder.send(flooder.sealOwn(23, upgradeRequest("/")));
    ASSERT_EQ(flooder.readUntil("\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
    std::string run;
    for (int i = 0; i < 2000; ++i) {
        run += flooder.sealOwn(22, asked);
        flooder.nextKeys();
    }
    flooder.send(run);
    EXPECT_TRUE(relayedBeside());
    const std::string event = R"({"event":"ORDER","data":")" + std::string(20000, 'k') + "\"}";
    const std::string frame = clientFrame(1, event);
    constexpr std::size_t bytesPerBurst = 1000;
    for (std::size_t at = 0; at < frame.size(); at += bytesPerBurst) {
        std::string burst;
        for (const char byte : std::string_view(frame).substr(at, bytesPerBurst)) {
            burst += flooder.sealOwn(22, asked);
            flooder.nextKeys();
            burst += flooder.sealOwn(23, std::string(1, byte));
        }
        flooder.send(burst);
        if (at + bytesPerBurst < frame.size()) {  // the last one ends the event
            ASSERT_TRUE(relayedBeside()) << "after " << at << " bytes";
        }
    }
    const auto received = kitchen.receiveText();
    EXPECT_TRUE(received == event);
    EXPECT_TRUE(tablet.receiveText() == event);
}

// A device that asks for records of 512 bytes (a printer, a kitchen
// display) gets nothing longer, and events of any size both ways.
TEST_F(TlsTest, ADeviceAskingForSmallRecordsGetsEventsOfAnySizeInThem) {
    const std::string large = R"({"event":"ORDER","data":")" + std::string(20000, 's') + "\"}";
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        auto small = trustingContext(certificate_.certificatePem, version);
        SSL_CTX_set_tlsext_max_fragment_length(small.native_handle(),
                                               TLSEXT_max_fragment_length_512);
        TlsPeer printer(port(), small);
        EXPECT_EQ(SSL_SESSION_get_max_fragment_length(SSL_get_session(printer.native())),
                  TLSEXT_max_fragment_length_512);
        WsPeer kitchen = connectPeer();
        kitchen.sendText(large);
        EXPECT_TRUE(printer.receiveText() == large);
        printer.sendText(large);
        EXPECT_TRUE(kitchen.receiveText() == large);
    }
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
    // An SSLv2-format ClientHello for TLS 1.0: its length's high bit set,
    // one suite, a 16-byte challenge.
    const std::string sslV2Hello = std::string("\x80\x1c\x01\x03\x01\x00\x03\x00\x00\x00\x10", 11) +
                                   std::string("\x00\x00\x2f", 3) + std::string(16, 'c');
    const struct {
        const char* name;
        std::string bytes;
        bool alert;  // answered with a TLS alert, not HTTP
    } garbage[] = {
        {"a record header and noise", std::string("\x16\x03\x01\x00\x10", 5) + "0123456789abcdef",
         true},
        {"a record too long", std::string("\x16\x03\x01\xff\xff", 5) + std::string(100, 'x'), true},
        {"an alert", std::string("\x15\x03\x03\x00\x02\x02\x28", 7), false},
        {"an SSLv2-format hello", sslV2Hello, true},
    };
    for (const auto& g : garbage) {
        SCOPED_TRACE(g.name);
        const std::string reply = rawExchange(port(), g.bytes, 2s);
        EXPECT_EQ(reply.find("HTTP/1.1 101"), std::string::npos);
        if (g.alert) {
            EXPECT_EQ(reply.substr(0, 1), "\x15");
        }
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
    // The failures name the device, the first of them only: the rest from
    // the same address within the minute are counted for the next line.
    const auto lines = logLines();
    const auto failed = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("TLS handshake failed") != std::string::npos;
    });
    EXPECT_EQ(failed, 1);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.rfind(
                                          "upgrade refused from 127.0.0.1: TLS handshake failed: "
                                          "unsupported protocol",
                                          0) == 0;
                           }),
              lines.end());
}

// By ticket, or (TLS 1.2 without tickets) from the relay's session cache,
// which keeps the sessions of connections that ended well.
TEST_F(TlsTest, AReconnectingDeviceResumesItsSession) {
    const struct {
        int version;
        bool tickets;
    } ways[] = {{TLS1_3_VERSION, true}, {TLS1_2_VERSION, true}, {TLS1_2_VERSION, false}};
    for (const auto [version, tickets] : ways) {
        SCOPED_TRACE(std::to_string(version) + (tickets ? " by ticket" : " by session ID"));
        auto offering = trustingContext(certificate_.certificatePem, version);
        if (!tickets)
            SSL_CTX_set_options(offering.native_handle(), SSL_OP_NO_TICKET);
        SSL_SESSION* session = nullptr;
        {
            TlsPeer first(port(), offering);
            first.sendText(order);  // the tickets come after the handshake
            TlsPeer other(port(), offering);
            other.sendText(order);
            EXPECT_EQ(first.receiveText(), order);
            session = SSL_get1_session(first.native());
        }
        // Both gone from the relay too, so that the session outlived its connection.
        ASSERT_TRUE(eventually([this] { return server_->clientsById().empty(); }));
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
