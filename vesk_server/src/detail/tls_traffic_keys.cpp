/*
 * Derives the keys and IVs that protect TLS records, using OpenSSL's key derivation functions.
 * SuiteKeys::of turns a suite number into the cipher and hash that the later steps depend on. TLS
 * 1.3 secrets then go through expandLabel, once each for the key and the IV and once more to step
 * to the next secret, while a TLS 1.2 master secret is stretched in one run and cut up for both
 * directions. Both paths end in derive, whose false result is passed back to the caller.
 */
#include "detail/tls_traffic_keys.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace vesk::detail {
namespace {

const char* digestName(const SuiteKeys& suite) {
    return suite.sha384 ? "SHA384" : "SHA256";
}

// One run of a key derivation function into out.
bool derive(EVP_KDF* kdf, OSSL_PARAM* params, std::span<unsigned char> out) {
    // A function that could not be fetched arrives as null and becomes an ordinary false here, so
    // callers pass hkdf() or tls12Prf() on unchecked.
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    const bool derived =
        context && EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    return derived;
}

// Fetched once: every handshake derives its keys with them.
EVP_KDF* hkdf() {
    // A failed fetch is kept as well: the null stays for the life of the process, and each later
    // derivation returns false.
    static EVP_KDF* const fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return fetched;
}
EVP_KDF* tls12Prf() {
    static EVP_KDF* const fetched = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    return fetched;
}

// HKDF-Expand-Label(secret, label, "", out.size()).
bool expandLabel(const SuiteKeys& suite, std::span<const unsigned char> secret,
                 std::string_view label, std::span<unsigned char> out) {
    // HkdfLabel: the length, "tls13 " and the label, and no context.
    static constexpr std::string_view prefix = "tls13 ";
    // Room for the two-byte length, the label's length byte, a label of up to 255 bytes and the
    // empty context's length byte. A 16-byte "key" gives 00 10, 09, "tls13 key", 00: 13 bytes in
    // all.
    std::array<unsigned char, 2 + 1 + 255 + 1> info{};
    std::size_t size = 0;
    info[size++] = static_cast<unsigned char>(out.size() >> 8);
    info[size++] = static_cast<unsigned char>(out.size());
    info[size++] = static_cast<unsigned char>(prefix.size() + label.size());
    for (const std::string_view part : {prefix, label})
        for (const char c : part) info[size++] = static_cast<unsigned char>(c);
    info[size++] = 0;
    // The secret is already a pseudorandom key. Running the extract step as well would give keys
    // that the peer does not have.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // These entries point at mode, info and the secret rather than copying them, so all must
    // outlive the derive call.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(digestName(suite)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<unsigned char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), size),
        OSSL_PARAM_construct_end(),
    };
    return derive(hkdf(), params, out);
}

}  // namespace

TrafficKey::~TrafficKey() {
    // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
}

TrafficSecret::~TrafficSecret() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::optional<SuiteKeys> SuiteKeys::of(unsigned short suiteId, bool tls13) noexcept {
    switch (suiteId) {
        case 0x1301:  // TLS_AES_128_GCM_SHA256
        case 0xc02b:  // ECDHE-ECDSA-AES128-GCM-SHA256
        case 0xc02f:  // ECDHE-RSA-AES128-GCM-SHA256
            return SuiteKeys{RecordCipher::aes128Gcm, tls13, false};
        case 0x1302:  // TLS_AES_256_GCM_SHA384
        case 0xc02c:  // ECDHE-ECDSA-AES256-GCM-SHA384
        case 0xc030:  // ECDHE-RSA-AES256-GCM-SHA384
            return SuiteKeys{RecordCipher::aes256Gcm, tls13, true};
        case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
        case 0xcca9:  // ECDHE-ECDSA-CHACHA20-POLY1305
        case 0xcca8:  // ECDHE-RSA-CHACHA20-POLY1305
            return SuiteKeys{RecordCipher::chacha20Poly1305, tls13, false};
        default:
            return std::nullopt;
    }
}

bool trafficKeyFromSecret(const SuiteKeys& suite, const TrafficSecret& secret, TrafficKey& key) {
    // AES-128 fills only the first 16 of the key's 32 bytes. On false the key may already be
    // overwritten, so it must not be used.
    return expandLabel(suite, secret.view(), "key", {key.key.data(), suite.keyBytes()}) &&
           expandLabel(suite, secret.view(), "iv", key.iv);
}

bool nextTrafficSecret(const SuiteKeys& suite, TrafficSecret& secret) {
    // Derived apart from its input, so a failure leaves the current secret intact.
    TrafficSecret next;
    next.size = secret.size;
    if (!expandLabel(suite, secret.view(), "traffic upd", {next.bytes.data(), next.size}))
        return false;
    secret.bytes = next.bytes;
    return true;
}

bool trafficKeysFromMaster(const SuiteKeys& suite, std::span<const unsigned char> master,
                           std::span<const unsigned char> clientRandom,
                           std::span<const unsigned char> serverRandom, TrafficKey& client,
                           TrafficKey& server) {
    const std::size_t keyBytes = suite.keyBytes();
    // AES-GCM's implicit nonce part is 4 bytes (RFC 5288), ChaCha20's whole
    // nonce 12 (RFC 7905); an AEAD suite has no MAC keys.
    const std::size_t ivBytes = suite.cipher == RecordCipher::chacha20Poly1305 ? 12 : 4;
    std::vector<unsigned char> seed;
    static constexpr std::string_view label = "key expansion";
    seed.insert(seed.end(), label.begin(), label.end());
    // The server's random comes first here, the reverse of the parameter order; swapping them
    // yields different keys.
    seed.insert(seed.end(), serverRandom.begin(), serverRandom.end());
    seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
    // For AES-128-GCM this is 2 * (16 + 4) = 40 bytes: client key at 0, server key at 16, client
    // salt at 32, server salt at 36.
    std::vector<unsigned char> block(2 * (keyBytes + ivBytes));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(digestName(suite)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          const_cast<unsigned char*>(master.data()),
                                          master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = derive(tls12Prf(), params, block);
    if (derived) {
        const unsigned char* at = block.data();
        for (TrafficKey* key : {&client, &server}) {
            std::copy_n(at, keyBytes, key->key.begin());
            at += keyBytes;
        }
        for (TrafficKey* key : {&client, &server}) {
            std::copy_n(at, ivBytes, key->iv.begin());
            at += ivBytes;
        }
    }
    // Reached on failure too, since freeing the vector would not wipe the keys.
    OPENSSL_cleanse(block.data(), block.size());
    return derived;
}

}  // namespace vesk::detail
