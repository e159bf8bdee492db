#include "detail/tls_stream.hpp"

#include <algorithm>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "detail/tls_context.hpp"

namespace vesk::detail {
namespace {

// The most one TLS record takes on the wire: its header, 2^14 bytes of
// plaintext and the most expansion TLS 1.2 allows (1.3 allows less).
constexpr std::size_t maxRecordBytes = 5 + (1u << 14) + 2048;
// A read takes off the socket what fills the reader's buffer and one record
// more; a step of the handshake takes a few flights' worth.
constexpr std::size_t handshakeAllowance = 4 * maxRecordBytes;

}  // namespace

// OpenSSL's only way in and out. Its reads come from the connection's
// socket, as far as the current read's allowance goes; its writes are
// appended to the stream's sealed bytes and never refused, so no write of
// OpenSSL's ever blocks. The BIO's data is its TlsStream.
struct SocketSource {
    static TlsStream& of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
        TlsStream& stream = of(bio);
        BIO_clear_retry_flags(bio);
        if (stream.ended_)
            return 0;
        // A read shorter than asked has emptied the socket: asking again
        // would cost a system call to hear so.
        if (!stream.source_ || stream.allowance_ == 0 || stream.drained_) {
            BIO_set_retry_read(bio);
            return 0;
        }
        const std::size_t asked = std::min(size, stream.allowance_);
        boost::system::error_code ec;
        const std::size_t read = stream.source_->read_some(asio::buffer(data, asked), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            stream.drained_ = true;
            BIO_set_retry_read(bio);
            return 0;
        }
        if (ec || read == 0) {
            stream.ended_ = true;
            return 0;
        }
        stream.drained_ = read < asked;
        stream.allowance_ -= read;
        *readBytes = read;
        return 1;
    }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        try {
            of(bio).sealed_.append(data, size);
        } catch (...) {
            return 0;
        }
        *written = size;
        return 1;
    }

    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;
            case BIO_CTRL_EOF:
                return of(bio).ended_ ? 1 : 0;
            default:
                return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static const BIO_METHOD* method() {
        static BIO_METHOD* made = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                         "marlinth socket and sealed bytes");
            BIO_meth_set_read_ex(m, read);
            BIO_meth_set_write_ex(m, write);
            BIO_meth_set_ctrl(m, control);
            BIO_meth_set_create(m, create);
            return m;
        }();
        return made;
    }
};

TlsStream::TlsStream(const TlsContext& context) : ssl_(SSL_new(context.native)) {
    if (!ssl_)
        throw std::bad_alloc();
    BIO* bio = BIO_new(SocketSource::method());
    if (!bio) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // one BIO both ways: the SSL takes its one reference
    SSL_set_accept_state(ssl_);
    // Records that came together are read together: one read of the socket
    // for many of them, within the allowance.
    SSL_set_read_ahead(ssl_, 1);
}

// A connection that ended without our close_notify (the peer gone, a
// deadline, the budget) keeps its session resumable all the same; one whose
// TLS failed has had it dropped by OpenSSL.
TlsStream::~TlsStream() {
    if (!failed_ && SSL_is_init_finished(ssl_))
        SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
    SSL_free(ssl_);
}

template <class Call>
int TlsStream::reading(Socket& socket, std::size_t allowance, Call call) {
    source_ = &socket;
    allowance_ = allowance;
    drained_ = false;
    ERR_clear_error();
    const int result = call();
    source_ = nullptr;
    return result;
}

TlsStream::Step TlsStream::handshake(Socket& socket) {
    const int result = reading(socket, handshakeAllowance, [this] { return SSL_do_handshake(ssl_); });
    if (result == 1) {
        // The request may have come with the last flight, read ahead.
        readAgain_ = SSL_has_pending(ssl_) == 1 || !drained_;
        return Step::done;
    }
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ && !ended_) {
        readAgain_ = !drained_;
        return Step::wantRead;
    }
    failed_ = true;
    readAgain_ = false;
    failure_ = openSslReason("connection lost");
    return Step::failed;
}

// As many records as have arrived and fit into buffer: a device's events
// that came together are handled in one turn and relayed in one flush. An
// end or a failure after data shows at the next read.
std::size_t TlsStream::readSome(Socket& socket, std::span<char> buffer,
                                boost::system::error_code& ec) {
    ec = {};
    readAgain_ = false;
    if (failed_) {
        ec = asio::error::connection_reset;
        return 0;
    }
    std::size_t total = 0;
    int error = SSL_ERROR_NONE;
    reading(socket, buffer.size() + maxRecordBytes, [&] {
        while (total < buffer.size()) {
            std::size_t read = 0;
            const int result = SSL_read_ex(ssl_, buffer.data() + total, buffer.size() - total, &read);
            if (result != 1) {
                error = SSL_get_error(ssl_, result);
                return result;
            }
            total += read;
        }
        return 1;
    });
    switch (error) {
        case SSL_ERROR_NONE:  // the buffer is full; more may be held
            readAgain_ = true;
            return total;
        case SSL_ERROR_WANT_READ:
            if (ended_)
                break;
            // Before the socket ran dry, the allowance was spent.
            readAgain_ = !drained_;
            if (total == 0)
                ec = asio::error::would_block;
            return total;
        case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
            break;
        default:
            ERR_clear_error();
            if (!ended_)
                failed_ = true;
    }
    if (total > 0) {
        readAgain_ = true;
        return total;
    }
    if (failed_)
        ec = asio::error::connection_reset;
    else
        ec = asio::error::eof;
    return 0;
}

bool TlsStream::seal(std::string_view plaintext) noexcept {
    if (failed_)
        return false;
    if (plaintext.empty())
        return true;
    // Only the result is asked for, not SSL_get_error: the error queue is
    // emptied after a failure, not before every record.
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, plaintext.data(), plaintext.size(), &written) == 1)
        return true;
    ERR_clear_error();
    failed_ = true;
    return false;
}

void TlsStream::closeNotify() noexcept {
    if (failed_ || !SSL_is_init_finished(ssl_))
        return;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void TlsStream::sent(std::size_t bytes) noexcept {
    sentOffset_ += bytes;
    if (sentOffset_ < sealed_.size())
        return;
    // Its room serves the next records, until idle() says there are none.
    sentOffset_ = 0;
    sealed_.clear();
}

void TlsStream::idle() noexcept {
    if (sealed_.empty())
        sealed_ = GrowingBuffer();
}

}  // namespace vesk::detail
