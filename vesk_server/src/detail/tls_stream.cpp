#include "detail/tls_stream.hpp"

#include <new>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "detail/tls_context.hpp"

namespace vesk::detail {
namespace {

std::string queuedReason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return "connection lost";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

}  // namespace

TlsStream::TlsStream(const TlsContext& context, Socket& socket) : ssl_(SSL_new(context.native)) {
    if (!ssl_)
        throw std::bad_alloc();
    // Winsock's SOCKET fits OpenSSL's int, as it does for every socket.
    if (SSL_set_fd(ssl_, static_cast<int>(socket.native_handle())) != 1) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Step TlsStream::handshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1)
        return Step::done;
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Step::wantRead;
        case SSL_ERROR_WANT_WRITE:
            return Step::wantWrite;
        default:
            failure_ = queuedReason();
            return Step::failed;
    }
}

std::size_t TlsStream::readSome(std::span<char> buffer, boost::system::error_code& ec) {
    ERR_clear_error();
    std::size_t read = 0;
    if (SSL_read_ex(ssl_, buffer.data(), buffer.size(), &read) == 1) {
        ec = {};
        return read;
    }
    switch (SSL_get_error(ssl_, 0)) {
        // A read that needs to write (a key update's answer) waits like one
        // that needs input: the peer's next record brings it back here.
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            ec = asio::error::would_block;
            break;
        case SSL_ERROR_ZERO_RETURN:
            ec = asio::error::eof;
            break;
        default:
            ERR_clear_error();
            ec = asio::error::connection_reset;
    }
    return 0;
}

std::size_t TlsStream::writeSome(std::span<const asio::const_buffer> buffers,
                                 boost::system::error_code& ec) {
    std::size_t total = 0;
    ec = {};
    for (const asio::const_buffer& buffer : buffers) {
        ERR_clear_error();
        std::size_t written = 0;
        if (SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written) == 1) {
            blockedBytes_ = 0;
            total += written;
            if (written < buffer.size())
                return total;  // the socket is full
            continue;
        }
        const int error = SSL_get_error(ssl_, 0);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            blockedBytes_ = buffer.size();
            if (total == 0)
                ec = asio::error::would_block;
            return total;
        }
        ERR_clear_error();
        if (total == 0)
            ec = asio::error::connection_reset;
        return total;
    }
    return total;
}

bool TlsStream::hasBufferedInput() const noexcept {
    return SSL_has_pending(ssl_) == 1;
}

void TlsStream::closeNotify() noexcept {
    if (SSL_is_init_finished(ssl_))
        SSL_shutdown(ssl_);
    ERR_clear_error();
}

}  // namespace vesk::detail
