#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace vesk::detail {

// The AEAD ciphers a connection's records may use: all that TLS 1.3 offers
// by default, and the TLS 1.2 suites the relay accepts.
enum class RecordCipher { aes128Gcm, aes256Gcm, chacha20Poly1305 };

// One direction's key and nonce base. For TLS 1.3, and for ChaCha20 under
// TLS 1.2, the IV is 12 bytes and is mixed with the record's number; for
// AES-GCM under TLS 1.2 it is the 4-byte salt before the explicit nonce.
struct TrafficKey {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> iv{};

    ~TrafficKey();
};

// A TLS 1.3 traffic secret: the keys come from it, and so does the next one
// at a key update.
struct TrafficSecret {
    std::array<unsigned char, 48> bytes{};
    std::size_t size = 0;

    ~TrafficSecret();
    std::span<const unsigned char> view() const noexcept { return {bytes.data(), size}; }
};

// What the negotiated suite says about its keys.
struct SuiteKeys {
    RecordCipher cipher;
    bool tls13;
    bool sha384;  // the suite's hash; SHA-256 otherwise

    // The IANA number of a suite that the relay's records can carry.
    static std::optional<SuiteKeys> of(unsigned short suiteId, bool tls13) noexcept;
    std::size_t keyBytes() const noexcept { return cipher == RecordCipher::aes128Gcm ? 16 : 32; }
    std::size_t hashBytes() const noexcept { return sha384 ? 48 : 32; }
};

// TLS 1.3 (RFC 8446 section 7.3): a direction's key and IV from its secret;
// false when the key derivation function failed.
bool trafficKeyFromSecret(const SuiteKeys& suite, const TrafficSecret& secret, TrafficKey& key);
// The secret after a key update (section 7.2).
bool nextTrafficSecret(const SuiteKeys& suite, TrafficSecret& secret);

// TLS 1.2 (RFC 5246 section 6.3): both directions' keys from the master
// secret and the two hellos' randoms.
bool trafficKeysFromMaster(const SuiteKeys& suite, std::span<const unsigned char> master,
                           std::span<const unsigned char> clientRandom,
                           std::span<const unsigned char> serverRandom, TrafficKey& client,
                           TrafficKey& server);

}  // namespace vesk::detail
