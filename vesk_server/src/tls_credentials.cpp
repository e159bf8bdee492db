#include "vesk/tls_credentials.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/tls_context.hpp"

namespace vesk {
namespace {

// TLS 1.2's suites with forward secrecy and an AEAD cipher; TLS 1.3's
// own defaults are all of that already.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string openSslReason() {
    return detail::openSslReason("unknown reason");
}

// Browsers and device apps ask for "http/1.1" on a wss:// connection; a
// client that names no protocol, or others only, is answered without one.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength,
                 const unsigned char* offered, unsigned int offeredLength, void*) {
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLength, http11, sizeof http11, offered, offeredLength) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Opened by us rather than by OpenSSL, so that a missing file is told as such.
std::unique_ptr<std::FILE, FileCloser> openPem(const std::string& file, std::string_view what) {
    std::unique_ptr<std::FILE, FileCloser> opened(std::fopen(file.c_str(), "rb"));
    if (!opened)
        throw TlsFileError("cannot read the TLS " + std::string(what) + " " + file + ": " +
                           std::strerror(errno));
    return opened;
}

std::chrono::system_clock::time_point notAfterOf(const X509* certificate) {
    std::tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) != 1)
        return std::chrono::system_clock::time_point::max();
#ifdef _WIN32
    const std::time_t seconds = _mkgmtime(&when);
#else
    const std::time_t seconds = timegm(&when);
#endif
    return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

TlsCredentials::TlsCredentials(std::unique_ptr<detail::TlsContext> context,
                               std::chrono::system_clock::time_point notAfter)
    : context_(std::move(context)), notAfter_(notAfter) {}

TlsCredentials::~TlsCredentials() = default;

std::shared_ptr<const TlsCredentials> TlsCredentials::fromPemFiles(
    const std::string& certificateFile, const std::string& keyFile) {
    ERR_clear_error();
    SSL_CTX* native = SSL_CTX_new(TLS_server_method());
    if (!native)
        throw TlsFileError("cannot make a TLS context: " + openSslReason());
    auto context = std::make_unique<detail::TlsContext>(native);

    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(native, tls12Ciphers);
    // The server's order, but ChaCha20 first for a client that puts it first
    // (a phone without AES instructions).
    // A device that closes its socket without a close_notify has ended like
    // one that sent it: a WebSocket's messages carry their own ends, so no
    // truncation goes unseen, and its session stays resumable.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                    SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_COMPRESSION |
                                    SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle connection keeps no buffers; the chain sent is the one in the
    // certificate file, not one looked for again at every handshake.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_alpn_select_cb(native, selectHttp11, nullptr);
    // Devices that reconnect resume with a ticket (TLS 1.3 and 1.2) or
    // from the server's cache (TLS 1.2).
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
    // One TLS 1.3 ticket a connection: a device resumes with its last
    // connection's, and each connection brings a new one. A second would
    // cost a sixth of a handshake's work.
    SSL_CTX_set_num_tickets(native, 1);
    static constexpr unsigned char sessionContext[] = "marlinth";
    SSL_CTX_set_session_id_context(native, sessionContext, sizeof sessionContext - 1);

    {
        const auto file = openPem(certificateFile, "certificate");
        X509* leaf = PEM_read_X509_AUX(file.get(), nullptr, nullptr, nullptr);
        if (!leaf)
            throw TlsFileError("the TLS certificate " + certificateFile +
                               " holds no PEM certificate: " + openSslReason());
        const int used = SSL_CTX_use_certificate(native, leaf);
        X509_free(leaf);
        if (used != 1)
            throw TlsFileError("the TLS certificate " + certificateFile +
                               " cannot serve: " + openSslReason());
        SSL_CTX_clear_chain_certs(native);
        while (X509* link = PEM_read_X509(file.get(), nullptr, nullptr, nullptr))
            if (SSL_CTX_add0_chain_cert(native, link) != 1) {
                X509_free(link);
                throw TlsFileError("the chain in " + certificateFile +
                                   " cannot serve: " + openSslReason());
            }
        ERR_clear_error();  // the end of the file reads as an error
    }
    {
        const auto file = openPem(keyFile, "key");
        EVP_PKEY* key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
        if (!key)
            throw TlsFileError(
                "the TLS key " + keyFile +
                " holds no PEM private key (or one with a passphrase): " + openSslReason());
        const int used = SSL_CTX_use_PrivateKey(native, key);
        EVP_PKEY_free(key);
        if (used != 1 || SSL_CTX_check_private_key(native) != 1) {
            ERR_clear_error();
            throw TlsFileError("the TLS key " + keyFile + " does not match the certificate " +
                               certificateFile);
        }
    }
    const auto notAfter = notAfterOf(SSL_CTX_get0_certificate(native));
    return std::shared_ptr<const TlsCredentials>(new TlsCredentials(std::move(context), notAfter));
}

}  // namespace vesk
