#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "detail/growing_buffer.hpp"
#include "detail/tls_traffic_keys.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace vesk::detail {

// A connection's TLS records once its handshake is over (RFC 8446 section
// 5, RFC 5246 section 6.2 with RFC 5288 and 7905): sealing and opening with
// the AEAD cipher the handshake agreed on, the records numbered, and the
// few messages that may follow a handshake (alerts, key updates, a refused
// renegotiation). What it holds is the two directions' cipher state and
// keys, a small part of what the handshake's library holds per connection.
class TlsRecords;

// A loop's one cipher context for opening records, keyed for each reading
// connection in turn: a connection holds no opening state of its own.
class OpeningCipher {
public:
    OpeningCipher() noexcept = default;
    ~OpeningCipher();
    OpeningCipher(const OpeningCipher&) = delete;
    OpeningCipher& operator=(const OpeningCipher&) = delete;

private:
    friend class TlsRecords;
    evp_cipher_ctx_st* context_ = nullptr;
    std::uint64_t keyedFor_ = 0;  // the Direction::keyId it holds
};

class TlsRecords {
public:
    // The largest record there may be, header included.
    static constexpr std::size_t maxRecordBytes = 5 + (1u << 14) + 2048;
    static constexpr std::size_t headerBytes = 5;

    struct Direction {
        Direction() noexcept = default;
        ~Direction();
        Direction(const Direction&) = delete;
        Direction& operator=(const Direction&) = delete;

        evp_cipher_ctx_st* context = nullptr;  // sealing only
        TrafficKey key;
        std::uint64_t keyId = 0;  // new for every key, in every loop
        TrafficSecret secret;  // TLS 1.3 only
        std::uint64_t sequence = 0;
    };

    explicit TlsRecords(const SuiteKeys& suite) noexcept : suite_(suite) {}
    // Once the directions' keys (or, under TLS 1.3, secrets) and sequences
    // are set; false when the cipher cannot be made ready.
    bool start() noexcept;
    Direction& reading() noexcept { return read_; }
    Direction& writing() noexcept { return write_; }

    // Plaintext, whole, as application data records at the end of out.
    bool seal(std::string_view plaintext, GrowingBuffer& out) noexcept;
    // A close_notify alert at the end of out.
    bool closeNotify(GrowingBuffer& out) noexcept;

    // The length of the record at the start of bytes, header included, once
    // its header is there (0 before); more than maxRecordBytes for a record
    // too long to be one.
    std::size_t recordBytes(std::span<const char> bytes) const noexcept;

    enum class Opened { data, nothing, closed, failed };
    // Opens the whole record at record into plain, which is either the
    // record's own bytes past its header or room apart of at least
    // maxPlainBytes(record); data: plainBytes of application data there.
    // nothing: a message that needs no more (an answer may be at the end
    // of out). closed: the peer's close_notify.
    Opened open(std::span<char> record, char* plain, std::size_t& plainBytes, GrowingBuffer& out,
                OpeningCipher& opening) noexcept;
    std::size_t maxPlainBytes(std::span<const char> record) const noexcept;
    // Where open() may leave the plaintext of record in place.
    char* inPlace(std::span<char> record) const noexcept;

private:
    bool sealRecord(unsigned char type, std::span<const char> plaintext,
                    GrowingBuffer& out) noexcept;
    bool handshakeMessages(std::span<const char> messages, GrowingBuffer& out) noexcept;
    bool rekey(Direction& direction) noexcept;
    bool updateKeys(Direction& direction) noexcept;
    std::size_t explicitNonceBytes() const noexcept;
    std::size_t overheadBytes() const noexcept;

    SuiteKeys suite_;
    Direction read_;
    Direction write_;
};

}  // namespace vesk::detail
