/*
 * Turns a client's handshake key into the server's accept value: acceptKey appends a fixed GUID to
 * the key text, sha1 reduces that to 20 bytes, and base64 spells them as 28 characters. The key is
 * hashed as the text received, neither decoded nor checked here. Nothing is kept between calls.
 */
#include "http/accept_key.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vesk::detail {
namespace {

constexpr std::string_view webSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

using Digest = std::array<unsigned char, 20>;

// bits must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
std::uint32_t rotateLeft(std::uint32_t value, int bits) {
    return value << bits | value >> (32 - bits);
}

// SHA-1 (RFC 3174). Only the handshake uses it, where it identifies the
// protocol rather than protects anything, so its known weaknesses do not matter.
Digest sha1(std::string_view message) {
    std::uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // The message, a 1 bit, zeros, and its length in bits: whole 64-byte blocks.
    std::string padded(message);
    // A 24-character key and the 36-character GUID make 60 bytes: the marker makes 61, zeros fill
    // to 120 and the length ends it at 128, two blocks.
    padded.push_back('\x80');
    while (padded.size() % 64 != 56) padded.push_back('\0');
    const std::uint64_t bitLength = std::uint64_t{message.size()} * 8;
    for (int shift = 56; shift >= 0; shift -= 8)
        padded.push_back(static_cast<char>((bitLength >> shift) & 0xff));

    for (std::size_t block = 0; block < padded.size(); block += 64) {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            // Read as unsigned, so that a byte of 0x80 or more cannot sign-extend over the others
            // in its big-endian word.
            const auto* bytes =
                reinterpret_cast<const unsigned char*>(padded.data() + block + 4 * t);
            w[t] = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                   std::uint32_t{bytes[2]} << 8 | bytes[3];
        }
        for (int t = 16; t < 80; ++t)
            w[t] = rotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            // Computed before the shifts below, which overwrite the a and e it needs.
            const std::uint32_t next = rotateLeft(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotateLeft(b, 30);
            b = a;
            a = next;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    Digest digest;
    // Big-endian again: byte 5 is state[1] >> 16.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

// Base64 with padding (RFC 4648 section 4).
std::string base64(const Digest& bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t have = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (have > 1)
            group |= std::uint32_t{bytes[i + 1]} << 8;
        if (have > 2)
            group |= bytes[i + 2];
        // A group of n bytes gives n + 1 digits: the 20-byte digest ends in a group of two, so
        // three digits and one '='.
        for (std::size_t k = 0; k < 4; ++k)
            text.push_back(k <= have ? digits[(group >> (18 - 6 * k)) & 0x3f] : '=');
    }
    return text;
}

}  // namespace

std::string acceptKey(std::string_view key) {
    std::string keyed(key);
    keyed.append(webSocketGuid);
    return base64(sha1(keyed));
}

}  // namespace vesk::detail
