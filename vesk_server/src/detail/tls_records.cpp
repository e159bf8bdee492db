/*
 * Seals and opens TLS 1.2 and 1.3 records with OpenSSL's AEAD ciphers, once the traffic secrets or
 * keys are known. Each direction has its own key and record number; start keys them, and every
 * record sealed or opened moves its number on by one, so records must be handled in wire order.
 * Outgoing data goes through seal, which cuts it into records for sealRecord. Incoming records go
 * through open, which decrypts, finds the content type and deals with alerts and handshake
 * messages itself. Answers to those are appended to the caller's output buffer, in line with the
 * other sealed records.
 */
#include "detail/tls_records.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <openssl/evp.h>

namespace vesk::detail {
namespace {

constexpr unsigned char changeCipherSpec = 20, alert = 21, handshake = 22, applicationData = 23;
constexpr std::size_t tagBytes = 16;
// The most content one record may carry, 16,384 bytes, checked on opening and used as the cut size
// on sealing.
constexpr std::size_t maxPlaintext = 1u << 14;
// TLS 1.3 asks for new keys well before AES-GCM's safe number of records
// under one key (RFC 8446 section 5.5).
constexpr std::uint64_t recordsPerKey = std::uint64_t(1) << 24;

// Gives null when OpenSSL has no such cipher, which start reports as a failure.
const EVP_CIPHER* cipherOf(RecordCipher cipher) {
    // Fetched once: a fetch per connection would cost a lookup every time.
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    switch (cipher) {
        case RecordCipher::aes128Gcm:
            return aes128;
        case RecordCipher::aes256Gcm:
            return aes256;
        case RecordCipher::chacha20Poly1305:
            return chacha;
    }
    return nullptr;
}

void putBigEndian64(unsigned char* at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i, value >>= 8) at[i] = static_cast<unsigned char>(value);
}

}  // namespace

TlsRecords::Direction::~Direction() {
    EVP_CIPHER_CTX_free(context);
}

OpeningCipher::~OpeningCipher() {
    EVP_CIPHER_CTX_free(context_);
}

// A direction's key from its secret (TLS 1.3), and for sealing its cipher
// keyed; the opening cipher is keyed at the first record to open.
bool TlsRecords::rekey(Direction& direction) noexcept {
    // Shared by all connections, so that no two keys have the same id and an OpeningCipher can
    // tell by id alone whether it is keyed for this one. The first id given is 1, which leaves 0
    // to mean no key.
    static std::atomic<std::uint64_t> keys{0};
    // TLS 1.2 derives nothing here and takes direction.key as it stands.
    if (suite_.tls13 && !trafficKeyFromSecret(suite_, direction.secret, direction.key))
        return false;
    direction.keyId = ++keys;
    if (&direction != &write_)
        return true;
    if (!write_.context && !(write_.context = EVP_CIPHER_CTX_new()))
        return false;
    // Sets cipher and key without a nonce; sealRecord supplies one for each record.
    return EVP_CipherInit_ex(write_.context, cipherOf(suite_.cipher), nullptr,
                             write_.key.key.data(), nullptr, 1) == 1;
}

bool TlsRecords::start() noexcept {
    return cipherOf(suite_.cipher) && rekey(read_) && rekey(write_);
}

// A new key counts its records from 0 again. The secret moves on first, since rekey derives the
// key from it. Both callers come here for TLS 1.3 only.
bool TlsRecords::updateKeys(Direction& direction) noexcept {
    direction.sequence = 0;
    return nextTrafficSecret(suite_, direction.secret) && rekey(direction);
}

std::size_t TlsRecords::explicitNonceBytes() const noexcept {
    return !suite_.tls13 && suite_.cipher != RecordCipher::chacha20Poly1305 ? 8 : 0;
}

// What a record adds to its content beyond the header: 17 bytes in TLS 1.3 (type and tag), 24 in
// TLS 1.2 with AES-GCM (explicit nonce and tag), 16 in TLS 1.2 with ChaCha20-Poly1305.
std::size_t TlsRecords::overheadBytes() const noexcept {
    return explicitNonceBytes() + (suite_.tls13 ? 1 : 0) + tagBytes;
}

// The record's nonce: TLS 1.2's AES-GCM sends the part after the salt with
// the record; everywhere else the IV is mixed with the record's number.
static void nonceFor(const TrafficKey& key, std::uint64_t sequence, const unsigned char* sent,
                     unsigned char* nonce) {
    if (sent) {
        std::memcpy(nonce, key.iv.data(), 4);
        std::memcpy(nonce + 4, sent, 8);
        return;
    }
    std::memcpy(nonce, key.iv.data(), 12);
    unsigned char number[8];
    putBigEndian64(number, sequence);
    // The number is mixed into the last 8 of the 12 bytes: for record 5 only the last byte
    // changes, by XOR with 5.
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= number[i];
}

// TLS 1.2's additional data: the record's number, type, version and length.
static std::array<unsigned char, 13> additionalData12(std::uint64_t sequence, unsigned char type,
                                                       std::size_t length) {
    // The length is that of the content, without explicit nonce or tag. A length of 300 is written
    // as 1, 44.
    std::array<unsigned char, 13> aad;
    putBigEndian64(aad.data(), sequence);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    aad[11] = static_cast<unsigned char>(length >> 8);
    aad[12] = static_cast<unsigned char>(length);
    return aad;
}

// Writes the record behind out's present end and extends out only once the tag is in place, so a
// failure leaves its size as it was. The content must fit one record: seal cuts it to size, and
// the other callers pass a few bytes.
bool TlsRecords::sealRecord(unsigned char type, std::span<const char> plaintext,
                            GrowingBuffer& out) noexcept {
    Direction& w = write_;
    const std::size_t explicitNonce = explicitNonceBytes();
    const std::size_t inner = plaintext.size() + (suite_.tls13 ? 1 : 0);
    // This is the length the header states. A 5-byte key update in TLS 1.3 has inner 6 and body
    // 22, and takes 27 bytes with its header.
    const std::size_t body = explicitNonce + inner + tagBytes;
    try {
        if (out.size() + headerBytes + body > out.capacity())
            out.reserve(std::max(out.size() + headerBytes + body, 2 * out.capacity()));
    } catch (...) {
        return false;
    }
    auto* record = reinterpret_cast<unsigned char*>(out.data() + out.size());
    // In TLS 1.3 every record looks like application data from outside; the real type is encrypted
    // after the content.
    record[0] = suite_.tls13 ? applicationData : type;
    record[1] = 3;
    record[2] = 3;
    record[3] = static_cast<unsigned char>(body >> 8);
    record[4] = static_cast<unsigned char>(body);
    unsigned char nonce[12];
    // The record number serves as the explicit nonce, so it does not repeat under one key.
    if (explicitNonce > 0)
        putBigEndian64(record + headerBytes, w.sequence);
    nonceFor(w.key, w.sequence, explicitNonce > 0 ? record + headerBytes : nullptr, nonce);
    const auto aad12 = additionalData12(w.sequence, type, plaintext.size());
    // TLS 1.3 authenticates the header just as it is sent, so all five bytes must be written
    // before this point.
    const unsigned char* aad = suite_.tls13 ? record : aad12.data();
    const int aadBytes = suite_.tls13 ? static_cast<int>(headerBytes) : 13;
    unsigned char* sealed = record + headerBytes + explicitNonce;
    int n = 0;
    // The null cipher and key keep those set by rekey; only the nonce is new.
    bool ok = EVP_CipherInit_ex(w.context, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
              EVP_CipherUpdate(w.context, nullptr, &n, aad, aadBytes) == 1;
    if (ok && !plaintext.empty())
        ok = EVP_CipherUpdate(w.context, sealed, &n,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1;
    if (ok && suite_.tls13)  // TLS 1.3 hides the type inside
        ok = EVP_CipherUpdate(w.context, sealed + plaintext.size(), &n, &type, 1) == 1;
    ok = ok && EVP_CipherFinal_ex(w.context, sealed + inner, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(w.context, EVP_CTRL_AEAD_GET_TAG, tagBytes, sealed + inner) == 1;
    if (!ok)
        return false;
    out.resize(out.size() + headerBytes + body);
    // Without this step the next record would reuse the nonce under the same key, which breaks
    // both secrecy and authentication in these ciphers.
    ++w.sequence;
    return true;
}

// Empty input makes no record and succeeds. On failure, records sealed before the failing one stay
// in out.
bool TlsRecords::seal(std::string_view plaintext, GrowingBuffer& out) noexcept {
    // Room for every record at once: grown record by record, the buffer
    // would be copied as often as it doubles.
    const std::size_t records = (plaintext.size() + maxPlaintext - 1) / maxPlaintext;
    const std::size_t keyUpdateBytes = 64;
    const std::size_t needed =
        out.size() + plaintext.size() + records * (headerBytes + overheadBytes()) + keyUpdateBytes;
    try {
        if (needed > out.capacity())
            out.reserve(needed);
    } catch (...) {
        return false;
    }
    while (!plaintext.empty()) {
        if (suite_.tls13 && write_.sequence >= recordsPerKey) {
            static constexpr char keyUpdate[] = {24, 0, 0, 1, 0};  // update_not_requested
            // The key update itself goes out under the old key, and the peer expects the new one
            // from the next record on; hence seal first, then change. The change also sets the
            // sequence back to 0, which ends this condition.
            if (!sealRecord(handshake, keyUpdate, out) || !updateKeys(write_))
                return false;
        }
        const std::size_t size = std::min(plaintext.size(), maxPlaintext);
        if (!sealRecord(applicationData, plaintext.substr(0, size), out))
            return false;
        plaintext.remove_prefix(size);
    }
    return true;
}

bool TlsRecords::closeNotify(GrowingBuffer& out) noexcept {
    static constexpr char closing[] = {1, 0};  // warning, close_notify
    return sealRecord(alert, closing, out);
}

// The full size of the record that starts bytes, or 0 while its header is incomplete. Length bytes
// 1 and 44 give 300, plus 5 for the header. The size is not limited here; open does that.
std::size_t TlsRecords::recordBytes(std::span<const char> bytes) const noexcept {
    if (bytes.size() < headerBytes)
        return 0;
    const auto* header = reinterpret_cast<const unsigned char*>(bytes.data());
    return headerBytes + (std::size_t(header[3]) << 8 | header[4]);
}

// The room open needs at plain. In TLS 1.3 it includes the type byte and any padding, as those are
// decrypted there too: a 122-byte record needs 101 bytes and carries at most 100 of content.
std::size_t TlsRecords::maxPlainBytes(std::span<const char> record) const noexcept {
    const std::size_t overhead = explicitNonceBytes() + tagBytes;
    return record.size() > headerBytes + overhead ? record.size() - headerBytes - overhead : 0;
}

// Where the encrypted content begins. Passed to open as plain, it has the content decrypted over
// itself.
char* TlsRecords::inPlace(std::span<char> record) const noexcept {
    return record.data() + headerBytes + explicitNonceBytes();
}

// Takes exactly one whole record, as measured by recordBytes. plainBytes is set only when the
// result is data.
TlsRecords::Opened TlsRecords::open(std::span<char> record, char* plain, std::size_t& plainBytes,
                                    GrowingBuffer& out, OpeningCipher& opening) noexcept {
    Direction& r = read_;
    // Keying is skipped while the cipher still holds this key. A key update gives read_ a new id,
    // so the next record comes through here.
    if (opening.keyedFor_ != r.keyId) {
        if (!opening.context_ && !(opening.context_ = EVP_CIPHER_CTX_new()))
            return Opened::failed;
        if (EVP_CipherInit_ex(opening.context_, cipherOf(suite_.cipher), nullptr, r.key.key.data(),
                              nullptr, 0) != 1) {
            // No key has id 0, so a half-keyed context is keyed afresh next time.
            opening.keyedFor_ = 0;
            return Opened::failed;
        }
        opening.keyedFor_ = r.keyId;
    }
    evp_cipher_ctx_st* const context = opening.context_;
    auto* bytes = reinterpret_cast<unsigned char*>(record.data());
    const unsigned char outerType = bytes[0];
    const std::size_t body = record.size() - headerBytes;
    // TLS 1.3 allows 256 bytes of expansion, TLS 1.2 2,048.
    if (body < overheadBytes() || body > maxPlaintext + (suite_.tls13 ? 256 : 2048))
        return Opened::failed;
    if (suite_.tls13 ? outerType != applicationData
                     : outerType < changeCipherSpec || outerType > applicationData)
        return Opened::failed;
    const std::size_t explicitNonce = explicitNonceBytes();
    // Cannot wrap below zero, because body was checked against the overhead above.
    const std::size_t sealedBytes = body - explicitNonce - tagBytes;
    unsigned char nonce[12];
    // The number is our own count, not one taken from the record, so a repeated or skipped record
    // fails its tag.
    nonceFor(r.key, r.sequence, explicitNonce > 0 ? bytes + headerBytes : nullptr, nonce);
    const auto aad12 = additionalData12(r.sequence, outerType, sealedBytes);
    unsigned char* sealed = bytes + headerBytes + explicitNonce;
    auto* opened = reinterpret_cast<unsigned char*>(plain);
    int n = 0;
    // Decrypted bytes reach plain before the tag is checked in the final call; until ok is known
    // they must not be used.
    const bool ok =
        EVP_CipherInit_ex(context, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
        EVP_CipherUpdate(context, nullptr, &n, suite_.tls13 ? bytes : aad12.data(),
                         suite_.tls13 ? static_cast<int>(headerBytes) : 13) == 1 &&
        (sealedBytes == 0 || EVP_CipherUpdate(context, opened, &n, sealed,
                                              static_cast<int>(sealedBytes)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, tagBytes, sealed + sealedBytes) ==
            1 &&
        EVP_CipherFinal_ex(context, opened + sealedBytes, &n) == 1;
    if (!ok)
        return Opened::failed;  // forged, damaged, or out of order
    ++r.sequence;
    unsigned char type = outerType;
    std::size_t length = sealedBytes;
    // For the bytes h, i, 23, 0, 0 the length drops from 5 to 3, then the type 23 is taken off and
    // 2 bytes of content remain. A record of zeros alone has no type and fails.
    if (suite_.tls13) {  // the type is the last byte that is not padding
        while (length > 0 && opened[length - 1] == 0) --length;
        if (length == 0)
            return Opened::failed;
        type = opened[--length];
    }
    // The earlier limit left room for expansion; this one holds the content itself to 16,384
    // bytes.
    if (length > maxPlaintext)
        return Opened::failed;
    switch (type) {
        case applicationData:
            plainBytes = length;
            return Opened::data;
        case alert:
            // An alert is two bytes, level and description. Only the description decides, and 0 is
            // close_notify.
            if (length != 2)
                return Opened::failed;
            if (opened[1] == 0)
                return Opened::closed;
            // user_canceled comes before a close_notify; every other alert ends TLS.
            return opened[1] == 90 ? Opened::nothing : Opened::failed;
        case handshake:
            return handshakeMessages({plain, length}, out) ? Opened::nothing : Opened::failed;
        default:
            return Opened::failed;
    }
}

// After the handshake a TLS 1.3 client may only update its keys (each
// update whole in its record, as every client sends it); a TLS 1.2 client
// may only ask to renegotiate, which is refused as OpenSSL refuses it.
bool TlsRecords::handshakeMessages(std::span<const char> messages, GrowingBuffer& out) noexcept {
    if (!suite_.tls13) {
        static constexpr char refusal[] = {1, 100};  // warning, no_renegotiation
        // The refusal is a warning, so the connection carries on under its present keys.
        return sealRecord(alert, refusal, out);
    }
    constexpr unsigned char keyUpdate = 24;
    while (!messages.empty()) {
        const auto* m = reinterpret_cast<const unsigned char*>(messages.data());
        // The one form accepted is type 24, a three-byte length of 1, and a request byte of 0 or
        // 1.
        if (messages.size() < 5 || m[0] != keyUpdate || m[1] != 0 || m[2] != 0 || m[3] != 1 ||
            m[4] > 1)
            return false;
        // The client's next record is already under its new key, so the reading side changes
        // whether or not an answer is asked for.
        if (!updateKeys(read_))
            return false;
        if (m[4] == 1) {  // update_requested: ours before any more data
            static constexpr char answer[] = {24, 0, 0, 1, 0};
            // Sealed under the old key, as in seal. The answer's last byte is 0, asking for no
            // update in return; otherwise the two sides could go on answering each other.
            if (!sealRecord(handshake, answer, out) || !updateKeys(write_))
                return false;
        }
        messages = messages.subspan(5);
    }
    return true;
}

}  // namespace vesk::detail
