#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "detail/growing_buffer.hpp"
#include "detail/net.hpp"
#include "detail/tls_records.hpp"

struct ssl_st;      // OpenSSL's SSL, kept out of the headers
struct ssl_ctx_st;  // and its SSL_CTX

namespace vesk::detail {

struct TlsContext;
struct HandshakeSecrets;

// What a loop lends whichever of its TLS connections is reading: records
// land here and are opened with its cipher.
struct TlsReadScratch {
    static constexpr std::size_t inputBytes = (64u << 10) + TlsRecords::maxRecordBytes;
    std::array<char, inputBytes> input;
    OpeningCipher opening;
};

// One connection's TLS over its TCP socket. OpenSSL has the handshake,
// reading the non-blocking socket itself; then its keys pass to the
// connection's own TlsRecords and OpenSSL's state is freed, so that an open
// connection holds two ciphers' state and little more. Whatever TLS writes
// (handshake flights, records, alerts) goes into sealed bytes, which the
// connection's own write path sends like any other queued bytes: a turn's
// records for every recipient then go out in one submission, as plain
// frames do.
class TlsStream {
public:
    // What the streams need from the context: the handshake's traffic secrets.
    static void prepare(ssl_ctx_st* context);

    TlsStream(const TlsContext& context, Socket& socket, TlsReadScratch& scratch);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The handshake, one step as far as the socket's input allows; its
    // flights wait in sealed() (wantRead says so once they are sent).
    enum class Step { done, wantRead, failed };
    Step handshake();
    // Why the handshake failed, for the log.
    std::string failure() const { return failure_; }

    // Plaintext into buffer, from as many records as have arrived and fit:
    // would_block when none is there now, eof when the peer has closed (with
    // or without its close_notify).
    std::size_t readSome(Socket& socket, std::span<char> buffer, boost::system::error_code& ec);
    // True when input is held that the socket may never turn readable for.
    bool hasBufferedInput() const noexcept;

    // Encrypts plaintext, whole, into records at the end of sealed().
    // False when TLS has failed.
    bool seal(std::string_view plaintext) noexcept;
    // Appends close_notify to sealed().
    void closeNotify() noexcept;

    // What is sealed and not sent yet, in order.
    std::string_view sealed() const noexcept { return sealed_.view().substr(sentOffset_); }
    // bytes of sealed() have been sent.
    void sent(std::size_t bytes) noexcept;
    // Nothing more is to be sealed for now: an idle connection keeps no
    // room for sealed bytes.
    void idle() noexcept;

private:
    friend struct SealedSink;
    friend struct SecretCapture;

    bool takeOver();
    void openRecord(std::span<char> record, std::span<char> buffer, std::size_t& total);
    void dropCarry() noexcept;

    ssl_st* ssl_;                             // until the handshake is over
    std::unique_ptr<HandshakeSecrets> secrets_;  // TLS 1.3's, until then too
    std::unique_ptr<TlsRecords> records_;     // from then on
    TlsReadScratch& scratch_;
    // What a read took and could not hand over yet: plaintext of a record
    // opened (carryPlain_ bytes), then records not opened yet.
    std::string carry_;
    std::size_t carryPlain_ = 0;
    enum class Input { open, closed, failed } inputState_ = Input::open;
    GrowingBuffer sealed_;
    std::size_t sentOffset_ = 0;
    std::string failure_;
};

}  // namespace vesk::detail
