#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "detail/net.hpp"

struct ssl_st;  // OpenSSL's SSL, kept out of the headers

namespace vesk::detail {

struct TlsContext;

// One connection's TLS over its TCP socket. OpenSSL reads the non-blocking
// socket itself and hands plaintext back; what it writes (handshake flights,
// records, alerts) it writes here, into sealed bytes that the connection's
// own write path sends like any other queued bytes: a turn's records for
// every recipient then go out in one submission, as plain frames do.
class TlsStream {
public:
    TlsStream(const TlsContext& context, Socket& socket);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The handshake, one step as far as the socket's input allows; its
    // flights wait in sealed() (wantRead says so once they are sent).
    enum class Step { done, wantRead, failed };
    Step handshake();
    // Why the handshake failed, for the log.
    std::string failure() const { return failure_; }

    // Plaintext into buffer: would_block when none is there now, eof when
    // the peer has closed (with or without its close_notify).
    std::size_t readSome(std::span<char> buffer, boost::system::error_code& ec);
    // True when OpenSSL holds input not read yet: the socket may never turn
    // readable for it.
    bool hasBufferedInput() const noexcept;

    // Encrypts plaintext, whole, into records at the end of sealed().
    // False when TLS has failed.
    bool seal(std::string_view plaintext) noexcept;
    // Appends close_notify to sealed().
    void closeNotify() noexcept;

    // What is sealed and not sent yet, in order.
    std::string_view sealed() const noexcept {
        return std::string_view(sealed_).substr(sentOffset_);
    }
    // bytes of sealed() have been sent.
    void sent(std::size_t bytes) noexcept;

private:
    friend struct SealedSink;

    ssl_st* ssl_;
    std::string sealed_;
    std::size_t sentOffset_ = 0;
    std::string failure_;
};

}  // namespace vesk::detail
