// Records as a device on a TLS connection may send them once the handshake
// is over. The input is the plaintext inside each record, sealed here with
// the keys the relay holds, so that all that follows the tag check is
// reached: TLS 1.3's hidden type and padding, alerts, key updates (which the
// sealing here follows), renegotiation, and the answers they call for.
// The first byte chooses the suite and version; then each record is a
// two-byte length and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "detail/tls_records.hpp"

namespace {

using namespace vesk::detail;

const EVP_CIPHER* cipherOf(RecordCipher cipher) {
    switch (cipher) {
        case RecordCipher::aes128Gcm:
            return EVP_aes_128_gcm();
        case RecordCipher::aes256Gcm:
            return EVP_aes_256_gcm();
        case RecordCipher::chacha20Poly1305:
            return EVP_chacha20_poly1305();
    }
    return nullptr;
}

// The device's side: the record it would send with these keys.
std::vector<unsigned char> sealAsDevice(const SuiteKeys& suite, const TlsRecords::Direction& keys,
                                        unsigned char type, const std::uint8_t* text,
                                        std::size_t size) {
    const bool explicitNonce = !suite.tls13 && suite.cipher != RecordCipher::chacha20Poly1305;
    const std::size_t body = (explicitNonce ? 8 : 0) + size + 16;
    std::vector<unsigned char> record(5 + body);
    record[0] = suite.tls13 ? 23 : type;
    record[1] = record[2] = 3;
    record[3] = static_cast<unsigned char>(body >> 8);
    record[4] = static_cast<unsigned char>(body);
    unsigned char number[8];
    for (int i = 0; i < 8; ++i) number[i] = static_cast<unsigned char>(keys.sequence >> (56 - 8 * i));
    unsigned char nonce[12];
    std::memcpy(nonce, keys.key.iv.data(), 12);
    if (explicitNonce) {
        std::memcpy(nonce + 4, number, 8);
        std::memcpy(record.data() + 5, number, 8);
    } else {
        for (int i = 0; i < 8; ++i) nonce[4 + i] ^= number[i];
    }
    unsigned char aad[13];
    std::memcpy(aad, number, 8);
    aad[8] = type;
    aad[9] = aad[10] = 3;
    aad[11] = static_cast<unsigned char>(size >> 8);
    aad[12] = static_cast<unsigned char>(size);
    unsigned char* sealed = record.data() + 5 + (explicitNonce ? 8 : 0);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(context, cipherOf(suite.cipher), nullptr, keys.key.key.data(), nonce);
    EVP_EncryptUpdate(context, nullptr, &n, suite.tls13 ? record.data() : aad, suite.tls13 ? 5 : 13);
    if (size > 0)
        EVP_EncryptUpdate(context, sealed, &n, text, static_cast<int>(size));
    EVP_EncryptFinal_ex(context, sealed + size, &n);
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, 16, sealed + size);
    EVP_CIPHER_CTX_free(context);
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const unsigned choice = data[0] % 6;
    ++data;
    --size;
    const RecordCipher ciphers[] = {RecordCipher::aes128Gcm, RecordCipher::aes256Gcm,
                                    RecordCipher::chacha20Poly1305};
    const RecordCipher cipher = ciphers[choice % 3];
    const SuiteKeys suite{cipher, choice < 3, cipher == RecordCipher::aes256Gcm};
    TlsRecords records(suite);
    for (TlsRecords::Direction* direction : {&records.reading(), &records.writing()}) {
        const unsigned char fill = direction == &records.reading() ? 0x11 : 0x22;
        direction->secret.size = suite.hashBytes();
        direction->secret.bytes.fill(fill);
        direction->key.key.fill(fill);
        direction->key.iv.fill(fill);
    }
    if (!records.start())
        return 0;
    static OpeningCipher opening;
    GrowingBuffer answers;
    std::vector<char> plain(1u << 15);
    while (size >= 2) {
        // Up to a little more than a record may hold, so that the limits are met.
        std::size_t length = (std::size_t(data[0]) << 8 | data[1]) % ((1u << 14) + 300);
        data += 2;
        size -= 2;
        length = std::min(length, size);
        // TLS 1.2 sends the type in the clear: the first byte is it.
        unsigned char type = 23;
        const std::uint8_t* text = data;
        std::size_t textBytes = length;
        if (!suite.tls13 && length > 0) {
            type = data[0];
            ++text;
            --textBytes;
        }
        auto record = sealAsDevice(suite, records.reading(), type, text, textBytes);
        data += length;
        size -= length;
        const std::span<char> bytes(reinterpret_cast<char*>(record.data()), record.size());
        if (records.recordBytes(bytes) != bytes.size())
            break;
        // Opened in place or into room apart, as the stream chooses by room.
        char* target = length % 2 ? records.inPlace(bytes) : plain.data();
        std::size_t plainBytes = 0;
        const auto opened = records.open(bytes, target, plainBytes, answers, opening);
        if (opened == TlsRecords::Opened::failed || opened == TlsRecords::Opened::closed)
            break;
        if (opened == TlsRecords::Opened::data && plainBytes > (1u << 14))
            __builtin_trap();
    }
    return 0;
}
