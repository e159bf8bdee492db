/*
 * Computes the Sec-WebSocket-Accept value that answers a client's opening handshake: SHA-1 over
 * its key and a fixed GUID, in base64.
 */
#include "detail/accept_key.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vesk::detail {

std::string acceptKey(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text;
    text.reserve(key.size() + guid.size());
    // The key is hashed as the text given, without decoding its base64.
    text.append(key).append(guid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // 20 bytes are 28 base64 digits, padding included, and the final NUL.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    // The returned size, 28, leaves out the final NUL.
    const int size = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
}

}  // namespace vesk::detail
