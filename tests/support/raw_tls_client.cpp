#include "support/raw_tls_client.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/run_until.hpp"
#include "support/ws_peer.hpp"

namespace marlinth::test {
namespace asio = boost::asio;
namespace {

// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with SHA-256, for
// outputs of one hash or less.
std::string expandLabel(const std::string& secret, std::string_view label, std::size_t length) {
    const std::string fullLabel = "tls13 " + std::string(label);
    std::string info;
    info.push_back(static_cast<char>(length >> 8));
    info.push_back(static_cast<char>(length & 0xff));
    info.push_back(static_cast<char>(fullLabel.size()));
    info += fullLabel;
    info.push_back(0);  // no context
    info.push_back(1);  // the first block of the expansion
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(info.data()), info.size(), out, &outLength);
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

}  // namespace

RawTlsClient::RawTlsClient(unsigned short port, Options options)
    : socket_(context_), tls_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(tls_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(tls_, "TLS_AES_128_GCM_SHA256");
    // No change_cipher_spec for middleboxes: the Finished is the last flight's only record.
    SSL_CTX_clear_options(tls_, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    SSL_CTX_set_keylog_callback(tls_, logged);
    SSL_CTX_set_info_callback(tls_, told);
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));  // a piece is a segment
    ssl_ = SSL_new(tls_);
    SSL_set_app_data(ssl_, this);
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
    while (SSL_do_handshake(ssl_) != 1) {
        send(sealed());
        if (!receive())
            throw std::runtime_error("no TLS handshake");
    }
    std::string finished = sealed();
    if (options.splitFinished) {
        Keys reading, resealing;
        keyFrom(handshakeSecret_, reading);
        keyFrom(handshakeSecret_, resealing);
        const auto inner = openWith(reading, finished);
        if (!inner || inner->empty() || inner->back() != 22)
            throw std::runtime_error("the Finished is not one handshake record");
        const std::string message = inner->substr(0, inner->size() - 1);
        finished = sealWith(resealing, message.substr(0, 10) + '\x16');
        finished += sealWith(resealing, message.substr(10) + '\x16');
    }
    send(finished);
    keyFrom(trafficSecret_, own_);
}

RawTlsClient::~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(tls_);
}

void RawTlsClient::logged(const SSL* ssl, const char* line) {
    auto* client = static_cast<RawTlsClient*>(SSL_get_app_data(ssl));
    const std::string_view text(line);
    const std::string secret = fromHex(text.substr(text.rfind(' ') + 1));
    if (text.starts_with("CLIENT_HANDSHAKE_TRAFFIC_SECRET "))
        client->handshakeSecret_ = secret;
    else if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 "))
        client->trafficSecret_ = secret;
}

void RawTlsClient::told(const SSL* ssl, int where, int value) {
    auto* client = static_cast<RawTlsClient*>(SSL_get_app_data(ssl));
    const int description = value & 0xff;
    if ((where & SSL_CB_READ_ALERT) && description != SSL_AD_CLOSE_NOTIFY && !client->alert_)
        client->alert_ = description;
}

void RawTlsClient::keyFrom(const std::string& secret, Keys& keys) {
    const std::string key = expandLabel(secret, "key", sizeof keys.key);
    const std::string iv = expandLabel(secret, "iv", sizeof keys.iv);
    std::copy(key.begin(), key.end(), keys.key);
    std::copy(iv.begin(), iv.end(), keys.iv);
    keys.sequence = 0;
}

// The record's IV and number together (RFC 8446 section 5.3), the number
// then counted.
void RawTlsClient::nextNonce(Keys& keys, unsigned char (&nonce)[12]) {
    std::copy(std::begin(keys.iv), std::end(keys.iv), nonce);
    for (int i = 0; i < 8; ++i)
        nonce[11 - i] ^= static_cast<unsigned char>(keys.sequence >> (8 * i));
    ++keys.sequence;
}

// One record of inner (its content, type and padding), under keys.
std::string RawTlsClient::sealWith(Keys& keys, std::string_view inner) {
    unsigned char nonce[12];
    nextNonce(keys, nonce);
    const std::size_t length = inner.size() + 16;
    std::string record = {'\x17', '\x03', '\x03', static_cast<char>(length >> 8),
                          static_cast<char>(length & 0xff)};
    record.resize(5 + length);
    auto* out = reinterpret_cast<unsigned char*>(record.data());
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, keys.key, nonce);
    EVP_EncryptUpdate(cipher, nullptr, &written, out, 5);
    EVP_EncryptUpdate(cipher, out + 5, &written,
                      reinterpret_cast<const unsigned char*>(inner.data()),
                      static_cast<int>(inner.size()));
    EVP_EncryptFinal_ex(cipher, out + 5 + written, &written);
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, out + 5 + inner.size());
    EVP_CIPHER_CTX_free(cipher);
    return record;
}

// The inner plaintext of one whole record, padding cut off; nothing if it
// does not open.
std::optional<std::string> RawTlsClient::openWith(Keys& keys, std::string_view record) {
    if (record.size() < 5 + 16 || static_cast<unsigned char>(record[0]) != 0x17)
        return std::nullopt;
    unsigned char nonce[12];
    nextNonce(keys, nonce);
    const auto* in = reinterpret_cast<const unsigned char*>(record.data());
    const std::size_t bodyBytes = record.size() - 5 - 16;
    std::string inner(bodyBytes, '\0');
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_DecryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, keys.key, nonce);
    EVP_DecryptUpdate(cipher, nullptr, &written, in, 5);
    EVP_DecryptUpdate(cipher, reinterpret_cast<unsigned char*>(inner.data()), &written, in + 5,
                      static_cast<int>(bodyBytes));
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + 5 + bodyBytes));
    const bool opened = EVP_DecryptFinal_ex(cipher, nullptr, &written) == 1;
    EVP_CIPHER_CTX_free(cipher);
    if (!opened)
        return std::nullopt;
    while (!inner.empty() && inner.back() == '\0') inner.pop_back();
    return inner;
}

std::string RawTlsClient::seal(std::string_view plaintext) {
    SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
    return sealed();
}

std::string RawTlsClient::sealOwn(std::uint8_t type, std::string_view content,
                                  std::size_t padding) {
    return sealInner(std::string(content) + static_cast<char>(type) + std::string(padding, '\0'));
}

std::string RawTlsClient::sealInner(std::string_view inner) {
    return sealWith(own_, inner);
}

void RawTlsClient::nextKeys() {
    trafficSecret_ = expandLabel(trafficSecret_, "traffic upd", trafficSecret_.size());
    keyFrom(trafficSecret_, own_);
}

std::string RawTlsClient::keyUpdate(std::uint8_t requested) {
    return {'\x18', '\x00', '\x00', '\x01', static_cast<char>(requested)};
}

void RawTlsClient::send(std::string_view bytes) {
    boost::system::error_code ignored;  // a relay that has closed ends the test's reads instead
    asio::write(socket_, asio::buffer(bytes), ignored);
}

std::string RawTlsClient::readUntil(std::string_view until) {
    while (plaintext_.find(until) == std::string::npos && receive()) {}
    return std::exchange(plaintext_, {});
}

bool RawTlsClient::waitClosed() {
    while (receive()) {}
    return ended_;
}

std::string RawTlsClient::sealed() {
    std::string bytes;
    char chunk[4096];
    int read;
    while ((read = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<std::size_t>(read));
    return bytes;
}

// What the socket brings, into OpenSSL, and the plaintext it makes of it;
// false at the connection's end or the deadline.
bool RawTlsClient::receive() {
    char chunk[16384];
    std::size_t got = 0;
    bool done = false;
    boost::system::error_code error;
    socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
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
    if (SSL_is_init_finished(ssl_))
        readAll();
    return true;
}

void RawTlsClient::readAll() {
    char chunk[16384];
    int read;
    while ((read = SSL_read(ssl_, chunk, sizeof chunk)) > 0)
        plaintext_.append(chunk, static_cast<std::size_t>(read));
    // Answers to what came (a key update of its own) are never sent: the
    // test seals its records itself.
    sealed();
}

}  // namespace marlinth::test
