#pragma once
// What the load generator and the trivial sender agree on: the key of the
// opening handshake, and the one message layout that every scenario sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

// SHA-1, only for Sec-WebSocket-Accept.
inline std::array<std::uint8_t, 20> sha1(std::string_view text) {
    std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::string data(text);
    const std::uint64_t bits = std::uint64_t(text.size()) * 8;
    data.push_back(char(0x80));
    while (data.size() % 64 != 56) data.push_back('\0');
    for (int i = 7; i >= 0; --i) data.push_back(char((bits >> (i * 8)) & 0xff));
    auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    for (std::size_t block = 0; block < data.size(); block += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto* b = reinterpret_cast<const unsigned char*>(data.data() + block + i * 4);
            w[i] = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                   std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
        }
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 20; ++i) out[i] = std::uint8_t(h[i / 4] >> (24 - (i % 4) * 8));
    return out;
}

inline std::string base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t v = std::uint32_t(data[i]) << 16;
        if (i + 1 < size)
            v |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < size)
            v |= data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < size ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? alphabet[v & 63] : '=');
    }
    return out;
}

inline std::string acceptKey(std::string_view key) {
    const auto digest = sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return base64(digest.data(), digest.size());
}

// Every measured message is
//   {"event":"ORDER","data":{"from":"0003","seq":"0000000123","pad":"tea card ..."}}
// compact and in member order, so that every relay re-encodes it to the very
// same bytes. The data value is exactly dataSize bytes of JSON. Everything but
// the two counters is fixed for a run, which lets a receiver check a message
// as it streams in: the head (up to the end of the sequence number) tells who
// sent it, the tail must match byte for byte.
struct MessageLayout {
    static constexpr std::size_t fromDigits = 4;
    static constexpr std::size_t seqDigits = 10;
    static constexpr std::string_view middle = R"(","seq":")";
    // {"from":"","seq":"","pad":""} around the digits and the padding.
    static constexpr std::size_t dataOverhead = 9 + fromDigits + 9 + seqDigits + 9 + 2;

    std::string event;
    std::string prefix;  // {"event":"ORDER","data":{"from":"
    std::string tail;    // ","pad":"..."}}

    static MessageLayout make(std::string event, std::size_t dataSize) {
        MessageLayout layout;
        layout.event = std::move(event);
        layout.prefix = R"({"event":")" + layout.event + R"(","data":{"from":")";
        const std::size_t padSize = dataSize > dataOverhead ? dataSize - dataOverhead : 0;
        layout.tail = R"(","pad":")" + padding(padSize) + R"("}})";
        return layout;
    }

    // Words from a small vocabulary in a fixed pseudo-random order: text that
    // compresses about as well as real order data does.
    static std::string padding(std::size_t size) {
        static constexpr std::string_view words[] = {
            "tea",   "coffee", "table", "order", "paid",    "cash",  "card",  "soup",
            "bread", "water",  "juice", "cake",  "salad",   "extra", "no",    "ice",
            "large", "small",  "two",   "three", "kitchen", "bar",   "ready", "served",
            "note",  "chips",  "fish",  "rice",  "chicken", "lemon", "sugar", "milk"};
        std::string out;
        out.reserve(size + 16);
        std::uint32_t state = 2463534242u;
        while (out.size() < size) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            out += words[state % 32];
            out.push_back(' ');
        }
        out.resize(size);
        return out;
    }

    std::size_t headSize() const { return prefix.size() + fromDigits + middle.size() + seqDigits; }
    std::size_t size() const { return headSize() + tail.size(); }

    // Writes the whole message, size() bytes.
    void write(char* out, unsigned from, std::uint64_t seq) const {
        std::memcpy(out, prefix.data(), prefix.size());
        out += prefix.size();
        writeDigits(out, fromDigits, from);
        out += fromDigits;
        std::memcpy(out, middle.data(), middle.size());
        out += middle.size();
        writeDigits(out, seqDigits, seq);
        out += seqDigits;
        std::memcpy(out, tail.data(), tail.size());
    }

    std::string text(unsigned from, std::uint64_t seq) const {
        std::string out(size(), '\0');
        write(out.data(), from, seq);
        return out;
    }

    // Reads the head of a message; false when it is not one of ours.
    bool readHead(const char* head, unsigned& from, std::uint64_t& seq) const {
        if (std::memcmp(head, prefix.data(), prefix.size()) != 0)
            return false;
        const char* p = head + prefix.size();
        std::uint64_t value = 0;
        if (!readDigits(p, fromDigits, value))
            return false;
        from = unsigned(value);
        p += fromDigits;
        if (std::memcmp(p, middle.data(), middle.size()) != 0)
            return false;
        p += middle.size();
        return readDigits(p, seqDigits, seq);
    }

private:
    static void writeDigits(char* out, std::size_t count, std::uint64_t value) {
        for (std::size_t i = count; i-- > 0;) {
            out[i] = char('0' + value % 10);
            value /= 10;
        }
    }
    static bool readDigits(const char* in, std::size_t count, std::uint64_t& value) {
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (in[i] < '0' || in[i] > '9')
                return false;
            value = value * 10 + std::uint64_t(in[i] - '0');
        }
        return true;
    }
};

}  // namespace bench
