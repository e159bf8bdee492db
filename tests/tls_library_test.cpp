// The TLS library as the programs link it: Debian's libssl on Linux, the static
// libraries cross-built from Debian's source package on Windows
// (scripts/build-openssl-mingw). Nothing of the relay is used here.
#include <array>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Takes the library's own free function as a template argument, so the deleters hold no state;
// unique_ptr calls them only for a pointer that is not null.
template <auto release>
struct Release {
    template <typename T>
    void operator()(T* p) const {
        release(p);
    }
};
using Context = std::unique_ptr<SSL_CTX, Release<SSL_CTX_free>>;
using Session = std::unique_ptr<SSL, Release<SSL_free>>;
using Key = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Release<X509_free>>;

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

std::string lastError() {
    std::array<char, 256> text{};
    // ERR_get_error takes the oldest entry off the error queue, so a second call does not repeat
    // it; the text is cut to fit the array and ends in a zero.
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    return text.data();
}

TEST(TlsLibraryTest, IsOpenSslThreeAsTheHeadersSay) {
    // This number comes from the library actually linked, while the OPENSSL_VERSION macros come
    // from the headers compiled against.
    const unsigned long linked = OpenSSL_version_num();
    EXPECT_GE(linked, 0x30000000UL) << OpenSSL_version(OPENSSL_VERSION);
    // The top four bits hold the major version: 0x30000000 >> 28 is 3.
    EXPECT_EQ(linked >> 28, static_cast<unsigned long>(OPENSSL_VERSION_MAJOR))
        << "headers " << OPENSSL_VERSION_TEXT << ", library " << OpenSSL_version(OPENSSL_VERSION);
    std::cout << "linked: " << OpenSSL_version(OPENSSL_VERSION) << "\n";
}

TEST(TlsLibraryTest, MakesAServerContext) {
    const Context context{SSL_CTX_new(TLS_server_method())};
    ASSERT_TRUE(context) << lastError();
    EXPECT_EQ(SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION), 1);
}

TEST(TlsLibraryTest, Sha256OfAbcIsTheKnownAnswer) {
    // FIPS 180-2, appendix B.1.
    constexpr std::string_view message = "abc";
    // Room for the longest digest the library has; length then tells that SHA-256 filled 32 bytes,
    // which hex() turns into 64 digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(),
                         nullptr),
              1)
        << lastError();
    EXPECT_EQ(hex(digest.data(), length),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A key and a self-signed certificate for "localhost", made here: key
// generation and signing take the library's random numbers.
std::pair<Key, Certificate> selfSigned() {
    // A failure gives back two empty pointers, so the caller must test both before use.
    Key key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    Certificate certificate{X509_new()};
    if (!key || !certificate) {
        return {};
    }
    X509* c = certificate.get();
    X509_NAME* name = X509_get_subject_name(c);
    const auto* host = reinterpret_cast<const unsigned char*>("localhost");
    // The chain stops at the first step that fails. Signing is last because the signature covers
    // the fields set before it, and it returns the signature's length, hence the > 0. The
    // certificate is valid from 60 seconds ago to an hour from now.
    const bool made = X509_set_version(c, X509_VERSION_3) == 1 &&
                      ASN1_INTEGER_set(X509_get_serialNumber(c), 1) == 1 &&
                      X509_gmtime_adj(X509_getm_notBefore(c), -60) != nullptr &&
                      X509_gmtime_adj(X509_getm_notAfter(c), 3600) != nullptr &&
                      X509_set_pubkey(c, key.get()) == 1 &&
                      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, host, -1, -1, 0) == 1 &&
                      X509_set_issuer_name(c, name) == 1 && X509_sign(c, key.get(), EVP_sha256()) > 0;
    if (!made) {
        return {};
    }
    return {std::move(key), std::move(certificate)};
}

// One step of a handshake: true when done; a failure other than waiting for
// the peer fails the test.
bool stepDone(SSL* ssl, const char* side) {
    const int result = SSL_do_handshake(ssl);
    if (result == 1) {
        return true;
    }
    // Both ends run on one thread, so WANT_READ is normal: this side has used up what the other
    // sent and must wait for its next turn.
    const int error = SSL_get_error(ssl, result);
    EXPECT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        << side << ": SSL error " << error << ", " << lastError();
    return false;
}

TEST(TlsLibraryTest, ClientAndServerShakeHandsInMemoryAndPassData) {
    auto [key, certificate] = selfSigned();
    ASSERT_TRUE(key && certificate) << lastError();

    const Context serverContext{SSL_CTX_new(TLS_server_method())};
    const Context clientContext{SSL_CTX_new(TLS_client_method())};
    ASSERT_TRUE(serverContext && clientContext) << lastError();
    ASSERT_EQ(SSL_CTX_use_certificate(serverContext.get(), certificate.get()), 1) << lastError();
    ASSERT_EQ(SSL_CTX_use_PrivateKey(serverContext.get(), key.get()), 1) << lastError();
    // The client trusts that one certificate, and checks the name in it.
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.get()), certificate.get()),
              1);
    // A client context does not verify by default: without this the handshake would accept an
    // untrusted certificate as well.
    SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);

    const Session server{SSL_new(serverContext.get())};
    const Session client{SSL_new(clientContext.get())};
    ASSERT_TRUE(server && client) << lastError();
    ASSERT_EQ(SSL_set1_host(client.get(), "localhost"), 1);
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    // Joins the two sessions without sockets: what one end writes, the other reads. Zero picks the
    // default buffer size.
    ASSERT_EQ(BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0), 1);
    SSL_set_bio(client.get(), clientEnd, clientEnd);  // each session owns its end
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());

    bool clientDone = false;
    bool serverDone = false;
    // Two rounds usually do: in the first the client's hello gets the server's answer, in the
    // second both finish. The limit of 10 ends a handshake that makes no progress.
    for (int round = 0; round < 10 && !(clientDone && serverDone); ++round) {
        // stepDone() stands before the ||, so it runs in each round; for a finished side
        // SSL_do_handshake just returns 1 again.
        clientDone = stepDone(client.get(), "client") || clientDone;
        serverDone = stepDone(server.get(), "server") || serverDone;
        // The EXPECT in stepDone() does not leave this test, so a real error is caught here before
        // another round.
        ASSERT_FALSE(HasFailure());
    }
    ASSERT_TRUE(clientDone && serverDone);
    EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
    EXPECT_EQ(SSL_version(client.get()), TLS1_3_VERSION);

    constexpr std::string_view ping = "ping over TLS";
    // The record waits in the BIO pair's buffer, so the write returns before the server reads. The
    // 13 bytes of ping fit in one record and one SSL_read.
    ASSERT_EQ(SSL_write(client.get(), ping.data(), static_cast<int>(ping.size())),
              static_cast<int>(ping.size()));
    std::array<char, 64> received{};
    const int read = SSL_read(server.get(), received.data(), static_cast<int>(received.size()));
    ASSERT_GT(read, 0) << lastError();
    EXPECT_EQ(std::string_view(received.data(), static_cast<std::size_t>(read)), ping);
}

#ifdef _WIN32
// The folders compiled into the library (openssl.cnf, engines, providers) are
// ones only administrators may write, not the path it was built in on Linux.
TEST(TlsLibraryTest, LooksForItsFilesOnlyInAdministratorsFolders) {
    for (const int which : {OPENSSL_DIR, OPENSSL_ENGINES_DIR, OPENSSL_MODULES_DIR}) {
        const std::string text = OpenSSL_version(which);
        // The text has the form NAME: "path", so the pattern matches only where the path begins;
        // its closing slash rules out folders such as C:/Program Files (x86).
        EXPECT_NE(text.find(": \"C:/Program Files/"), std::string::npos) << text;
    }
}
#endif

}  // namespace
