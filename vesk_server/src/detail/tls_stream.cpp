#include "detail/tls_stream.hpp"

#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "detail/tls_context.hpp"

namespace vesk::detail {

// OpenSSL's writes, appended to the stream's sealed bytes: the BIO's data
// is its TlsStream. It never refuses, so no write of OpenSSL's ever blocks.
struct SealedSink {
    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        auto* stream = static_cast<TlsStream*>(BIO_get_data(bio));
        try {
            stream->sealed_.append(data, size);
        } catch (...) {
            return 0;
        }
        *written = size;
        return 1;
    }
    static long control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH; }
    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        static BIO_METHOD* made = [] {
            BIO_METHOD* m =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "marlinth sealed bytes");
            BIO_meth_set_write_ex(m, write);
            BIO_meth_set_ctrl(m, control);
            BIO_meth_set_create(m, create);
            return m;
        }();
        return made;
    }
};

TlsStream::TlsStream(const TlsContext& context, Socket& socket) : ssl_(SSL_new(context.native)) {
    if (!ssl_)
        throw std::bad_alloc();
    // Winsock's SOCKET fits OpenSSL's int, as it does for every socket.
    BIO* in = BIO_new_socket(static_cast<int>(socket.native_handle()), BIO_NOCLOSE);
    BIO* out = BIO_new(SealedSink::method());
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(out, this);
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
    // Records that came together are read together: one read of the socket,
    // and every record it brought handled in the same turn.
    SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Step TlsStream::handshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1)
        return Step::done;
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ)
        return Step::wantRead;
    failure_ = openSslReason("connection lost");
    return Step::failed;
}

// As many records as have arrived, into buffer: a device's events that came
// together are handled in one turn and relayed in one flush.
std::size_t TlsStream::readSome(std::span<char> buffer, boost::system::error_code& ec) {
    std::size_t total = 0;
    for (;;) {
        ERR_clear_error();
        std::size_t read = 0;
        if (total < buffer.size() &&
            SSL_read_ex(ssl_, buffer.data() + total, buffer.size() - total, &read) == 1) {
            total += read;
            continue;
        }
        if (total > 0 || buffer.empty()) {
            // An end or a failure after data shows again at the next read.
            ERR_clear_error();
            ec = {};
            return total;
        }
        break;
    }
    switch (SSL_get_error(ssl_, 0)) {
        case SSL_ERROR_WANT_READ:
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

bool TlsStream::hasBufferedInput() const noexcept {
    return SSL_has_pending(ssl_) == 1;
}

bool TlsStream::seal(std::string_view plaintext) noexcept {
    ERR_clear_error();
    std::size_t written = 0;
    if (plaintext.empty() || SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written) == 1)
        return true;
    ERR_clear_error();
    return false;
}

void TlsStream::closeNotify() noexcept {
    if (SSL_is_init_finished(ssl_))
        SSL_shutdown(ssl_);
    ERR_clear_error();
}

void TlsStream::sent(std::size_t bytes) noexcept {
    sentOffset_ += bytes;
    if (sentOffset_ < sealed_.size())
        return;
    // An idle connection keeps none of it.
    sentOffset_ = 0;
    std::string().swap(sealed_);
}

}  // namespace vesk::detail
