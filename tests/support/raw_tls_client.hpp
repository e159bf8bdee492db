#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <openssl/ssl.h>

namespace marlinth::test {

// A TLS 1.3 client (TLS_AES_128_GCM_SHA256) of OpenSSL's over memory
// buffers, so that the test decides which of its records reach the relay,
// how, and in what pieces. Besides OpenSSL's own records it seals records of
// the test's making with the connection's keys, for what no library would
// send: they follow the handshake's Finished, so a test uses one kind or the
// other, never both. What the relay sends is read by OpenSSL. Every wait has
// a deadline.
class RawTlsClient {
public:
    struct Options {
        bool splitFinished = false;  // the client's Finished in two records
    };
    explicit RawTlsClient(unsigned short port, Options options);
    explicit RawTlsClient(unsigned short port) : RawTlsClient(port, Options{}) {}
    ~RawTlsClient();
    RawTlsClient(const RawTlsClient&) = delete;
    RawTlsClient& operator=(const RawTlsClient&) = delete;

    // OpenSSL's records of plaintext, not sent.
    std::string seal(std::string_view plaintext);
    // A record of the test's own, not sent: content of the given type
    // (23 application data, 22 handshake, 21 alert), then padding zeros.
    std::string sealOwn(std::uint8_t type, std::string_view content, std::size_t padding = 0);
    // Any inner plaintext, whatever it holds.
    std::string sealInner(std::string_view inner);
    // The records that follow are sealed under the next traffic secret, as
    // after a key update of ours.
    void nextKeys();

    void send(std::string_view bytes);
    // Plaintext up to and with until, or all there was once the connection ended.
    std::string readUntil(std::string_view until);
    // True once the relay has ended the connection.
    bool waitClosed();
    // The alert the relay sent (its description: 20 is bad_record_mac),
    // close_notify aside; nothing if none came.
    std::optional<int> alert() const { return alert_; }

    // A KeyUpdate handshake message; requested asks the peer to update too.
    static std::string keyUpdate(std::uint8_t requested);

private:
    struct Keys {
        unsigned char key[16];
        unsigned char iv[12];
        std::uint64_t sequence = 0;
    };
    static void keyFrom(const std::string& secret, Keys& keys);
    static void nextNonce(Keys& keys, unsigned char (&nonce)[12]);
    static std::string sealWith(Keys& keys, std::string_view inner);
    static std::optional<std::string> openWith(Keys& keys, std::string_view record);
    static void logged(const SSL* ssl, const char* line);
    static void told(const SSL* ssl, int where, int value);

    std::string sealed();
    bool receive();
    void readAll();

    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    SSL_CTX* tls_;
    SSL* ssl_ = nullptr;
    std::string handshakeSecret_;  // the client's, for its Finished
    std::string trafficSecret_;    // the client's current application secret
    Keys own_;
    std::string plaintext_;  // read and not yet taken
    std::optional<int> alert_;
    bool ended_ = false;
};

}  // namespace marlinth::test
