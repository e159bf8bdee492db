#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "detail/net.hpp"

struct ssl_st;  // OpenSSL's SSL, kept out of the headers

namespace vesk::detail {

struct TlsContext;

// One connection's TLS over its TCP socket. OpenSSL reads and writes the
// non-blocking socket itself; this side hands it plaintext and takes
// plaintext back. Nothing is buffered here: what OpenSSL holds between
// records is all (and, idle, it holds none).
class TlsStream {
public:
    TlsStream(const TlsContext& context, Socket& socket);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The handshake, one step as far as the socket allows.
    enum class Step { done, wantRead, wantWrite, failed };
    Step handshake();
    // Why the handshake failed, for the log.
    std::string failure() const { return failure_; }

    // Plaintext into buffer: would_block when none is there now, eof when
    // the peer has closed (with or without its close_notify).
    std::size_t readSome(std::span<char> buffer, boost::system::error_code& ec);
    // Writes the buffers in order as far as the socket takes them, each at
    // most split into whole records: would_block when it takes none now.
    // A write that blocked must be offered again, from the same first byte.
    std::size_t writeSome(std::span<const asio::const_buffer> buffers,
                          boost::system::error_code& ec);
    // The bytes of the write that blocked, from its first byte: OpenSSL has
    // sealed a record of them, so they must be offered again as they were,
    // whatever else is dropped. 0 when no write is blocked.
    std::size_t blockedBytes() const noexcept { return blockedBytes_; }
    // True when OpenSSL holds input not read yet: the socket may never turn
    // readable for it.
    bool hasBufferedInput() const noexcept;
    // Sends close_notify, as far as the socket takes it now; never waits.
    void closeNotify() noexcept;

private:
    ssl_st* ssl_;
    std::size_t blockedBytes_ = 0;
    std::string failure_;
};

}  // namespace vesk::detail
