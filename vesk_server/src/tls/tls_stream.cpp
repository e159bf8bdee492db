#include "tls/tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/tls_context.hpp"

namespace vesk::detail {
namespace {

// The most one TLS record takes on the wire: its header, 2^14 bytes of
// plaintext and the most expansion TLS 1.2 allows (1.3 allows less).
constexpr std::size_t maxRecordBytes = 5 + (1u << 14) + 2048;
// A read opens at most this many records: what a record costs is mostly its
// own, not its bytes' (a key update's key schedule above all), so a device
// that sends thousands of tiny ones is read a slice a turn, like any other.
// 64 full records are 1 MiB, more than any read's buffer.
constexpr unsigned recordsPerRead = 64;
// A read takes off the socket what fills the reader's buffer and one record
// more; a step of the handshake takes a few flights' worth.
constexpr std::size_t handshakeAllowance = 4 * maxRecordBytes;

}  // namespace

// OpenSSL's only way in and out. It reads record by record (no read-ahead),
// from what the stream has taken off the socket: what an earlier read left,
// then what this read takes into the loop's input buffer, as far as the
// read's allowance goes and until it has had its records. Its writes are
// appended to the stream's sealed bytes and never refused, so no write of
// OpenSSL's ever blocks. The BIO's data is its TlsStream.
struct SocketSource {
    static TlsStream& of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int read(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
        TlsStream& stream = of(bio);
        BIO_clear_retry_flags(bio);
        if (!stream.source_ || stream.recordsRead_ >= recordsPerRead) {
            BIO_set_retry_read(bio);
            return 0;
        }
        if (stream.carryAt_ < stream.carry_.size()) {
            *readBytes = std::min(size, stream.carry_.size() - stream.carryAt_);
            std::memcpy(data, stream.carry_.data() + stream.carryAt_, *readBytes);
            stream.carryAt_ += *readBytes;
            return 1;
        }
        if (stream.inputAt_ == stream.inputEnd_ && !fill(stream)) {
            if (!stream.ended_)
                BIO_set_retry_read(bio);
            return 0;
        }
        *readBytes = std::min(size, stream.inputEnd_ - stream.inputAt_);
        std::memcpy(data, stream.input_.data() + stream.inputAt_, *readBytes);
        stream.inputAt_ += *readBytes;
        return 1;
    }

    // One read of the socket into the input buffer; false when it brought
    // nothing.
    static bool fill(TlsStream& stream) {
        if (stream.ended_ || stream.drained_ || stream.allowance_ == 0)
            return false;
        const std::size_t asked = std::min(stream.input_.size(), stream.allowance_);
        boost::system::error_code ec;
        const std::size_t read =
            stream.source_->read_some(asio::buffer(stream.input_.data(), asked), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            stream.drained_ = true;
            return false;
        }
        if (ec || read == 0) {
            stream.ended_ = true;
            return false;
        }
        // A read shorter than asked has emptied the socket: asking again
        // would cost a system call to hear so.
        stream.drained_ = read < asked;
        stream.allowance_ -= read;
        stream.inputAt_ = 0;
        stream.inputEnd_ = read;
        return true;
    }

    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        try {
            of(bio).sealed_.append(data, size);
            of(bio).uncounted_ += size;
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
            case BIO_CTRL_EOF: {
                const TlsStream& stream = of(bio);
                return stream.ended_ && stream.carryAt_ == stream.carry_.size() &&
                       stream.inputAt_ == stream.inputEnd_;
            }
            default:
                return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    // Told of every record OpenSSL reads, by its header.
    static void record(int writing, int, int contentType, const void*, std::size_t, SSL*,
                       void* argument) {
        if (!writing && contentType == SSL3_RT_HEADER)
            ++static_cast<TlsStream*>(argument)->recordsRead_;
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

TlsStream::TlsStream(const TlsContext& context, std::span<char> input)
    : ssl_(SSL_new(context.native)), input_(input) {
    if (!ssl_)
        throw std::bad_alloc();
    BIO* bio = BIO_new(SocketSource::method());
    if (!bio) {
        SSL_free(ssl_);
        throw std::bad_alloc();
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);  // one BIO both ways: the SSL takes its one reference
    SSL_set_msg_callback(ssl_, SocketSource::record);
    SSL_set_msg_callback_arg(ssl_, this);
    SSL_set_accept_state(ssl_);
}

// A connection that ended without our close_notify (the peer gone, a
// deadline, the budget) keeps its session resumable all the same; one whose
// TLS failed has had it dropped by OpenSSL.
TlsStream::~TlsStream() {
    if (!failed_ && SSL_is_init_finished(ssl_))
        SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
    SSL_free(ssl_);
}

// What the call leaves of the input buffer is kept for the next read: the
// buffer is the loop's, and serves the next connection.
template <class Call>
int TlsStream::reading(Socket& socket, std::size_t allowance, Call call) {
    source_ = &socket;
    allowance_ = allowance;
    recordsRead_ = 0;
    drained_ = false;
    ERR_clear_error();
    const int result = call();
    source_ = nullptr;
    try {
        carry_.erase(0, carryAt_);
        carryAt_ = 0;
        carry_.append(input_.data() + inputAt_, inputEnd_ - inputAt_);
    } catch (const std::bad_alloc&) {
        failed_ = true;  // input lost: the stream cannot go on
    }
    inputAt_ = inputEnd_ = 0;
    if (carry_.empty())
        std::string().swap(carry_);  // an idle connection keeps none of it
    // Stopped before the socket ran dry (the allowance or the records
    // spent), or with input in hand: more is to be read without waiting.
    readAgain_ = !carry_.empty() || (!drained_ && !ended_);
    return result;
}

TlsStream::Step TlsStream::handshake(Socket& socket) {
    const int result =
        reading(socket, handshakeAllowance, [this] { return SSL_do_handshake(ssl_); });
    if (result == 1 && !failed_)
        return Step::done;
    if (!failed_ && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ && !ended_)
        return Step::wantRead;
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
    if (failed_) {
        readAgain_ = false;
        ec = asio::error::connection_reset;
        return 0;
    }
    std::size_t total = 0;
    int error = SSL_ERROR_NONE;
    reading(socket, buffer.size() + maxRecordBytes, [&] {
        while (total < buffer.size() && recordsRead_ < recordsPerRead) {
            std::size_t read = 0;
            const int result =
                SSL_read_ex(ssl_, buffer.data() + total, buffer.size() - total, &read);
            if (result != 1) {
                error = SSL_get_error(ssl_, result);
                return result;
            }
            total += read;
        }
        return 1;
    });
    switch (error) {
        case SSL_ERROR_NONE:  // the buffer is full, or the read had its records; more may be held
            readAgain_ = true;
            return total;
        case SSL_ERROR_WANT_READ:
            if (ended_ && carry_.empty())
                break;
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
    // Sent before it was counted (the handshake's flights, close_notify):
    // never to be counted.
    if (const std::size_t counted = countedBytes(); bytes > counted)
        uncounted_ -= std::min(uncounted_, bytes - counted);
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
