#include "detail/tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "detail/tls_context.hpp"
#include "detail/tls_records.hpp"

namespace vesk::detail {

// TLS 1.3's first application traffic secrets, as OpenSSL derives them.
struct HandshakeSecrets {
    TrafficSecret client;
    TrafficSecret server;
};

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

// OpenSSL tells a TLS 1.3 connection's traffic secrets only through its key
// log: here they are kept by the connection, for its records, and never
// written anywhere. A line reads "LABEL CLIENT_RANDOM SECRET", in hex.
struct SecretCapture {
    static void logged(const SSL* ssl, const char* line) {
        auto* stream = static_cast<TlsStream*>(SSL_get_app_data(ssl));
        if (!stream || stream->ssl_ != ssl)
            return;
        const std::string_view text(line);
        const bool client = text.starts_with("CLIENT_TRAFFIC_SECRET_0 ");
        if (!client && !text.starts_with("SERVER_TRAFFIC_SECRET_0 "))
            return;
        if (!stream->secrets_)
            stream->secrets_ = std::unique_ptr<HandshakeSecrets>(new (std::nothrow) HandshakeSecrets);
        if (!stream->secrets_)
            return;
        TrafficSecret* const secret = client ? &stream->secrets_->client : &stream->secrets_->server;
        const std::size_t at = text.rfind(' ');
        const std::string_view hex = text.substr(at + 1);
        if (at == std::string_view::npos || hex.size() % 2 != 0 ||
            hex.size() / 2 > secret->bytes.size())
            return;
        const auto nibble = [](char c) {
            return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        };
        for (std::size_t i = 0; i < hex.size() / 2; ++i)
            secret->bytes[i] =
                static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
        secret->size = hex.size() / 2;
    }
};

void TlsStream::prepare(SSL_CTX* context) {
    SSL_CTX_set_keylog_callback(context, SecretCapture::logged);
}

TlsStream::TlsStream(const TlsContext& context, Socket& socket, TlsReadScratch& scratch)
    : ssl_(SSL_new(context.native)), scratch_(scratch) {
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
    SSL_set_app_data(ssl_, this);
    // OpenSSL reads the handshake record by record, never past its end:
    // what follows is the records', read by them.
    SSL_set_read_ahead(ssl_, 0);
    SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

TlsStream::Step TlsStream::handshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1)
        return takeOver() ? Step::done : Step::failed;
    if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ)
        return Step::wantRead;
    failure_ = openSslReason("connection lost");
    return Step::failed;
}

// The keys pass from OpenSSL to the records, numbered from where OpenSSL
// left off, and OpenSSL's state goes.
bool TlsStream::takeOver() {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    const bool tls13 = SSL_version(ssl_) == TLS1_3_VERSION;
    const auto suite = cipher ? SuiteKeys::of(SSL_CIPHER_get_protocol_id(cipher), tls13)
                              : std::nullopt;
    if (!suite) {
        failure_ = "a cipher suite the relay does not carry";
        return false;
    }
    auto records = std::make_unique<TlsRecords>(*suite);
    bool keyed = false;
    if (tls13) {
        // What OpenSSL sealed after the handshake (its tickets) ends with a
        // key update of ours: our records start at zero under the next
        // secret. The client's start at zero after its Finished.
        keyed = secrets_ && secrets_->client.size > 0 && secrets_->server.size > 0 &&
                SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
                SSL_do_handshake(ssl_) == 1;
        if (keyed) {
            records->reading().secret = secrets_->client;
            records->writing().secret = secrets_->server;
            keyed = nextTrafficSecret(*suite, records->writing().secret);
        }
    } else {
        // Each side's Finished was record 0 under the new keys.
        unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
        unsigned char clientRandom[SSL3_RANDOM_SIZE], serverRandom[SSL3_RANDOM_SIZE];
        const std::size_t masterBytes =
            SSL_SESSION_get_master_key(SSL_get_session(ssl_), master, sizeof master);
        keyed = masterBytes > 0 &&
                SSL_get_client_random(ssl_, clientRandom, sizeof clientRandom) ==
                    sizeof clientRandom &&
                SSL_get_server_random(ssl_, serverRandom, sizeof serverRandom) ==
                    sizeof serverRandom &&
                trafficKeysFromMaster(*suite, {master, masterBytes}, clientRandom, serverRandom,
                                      records->reading().key, records->writing().key);
        OPENSSL_cleanse(master, sizeof master);
        records->reading().sequence = records->writing().sequence = 1;
    }
    secrets_.reset();
    // The ciphers' state is made once OpenSSL's has gone, and takes its room.
    SSL_free(ssl_);
    ssl_ = nullptr;
    if (!keyed || !records->start()) {
        ERR_clear_error();
        failure_ = "the handshake's keys could not be taken over";
        return false;
    }
    records_ = std::move(records);
    return true;
}

void TlsStream::dropCarry() noexcept {
    std::string().swap(carry_);  // an idle connection keeps none of it
    carryPlain_ = 0;
}

// One whole record opened: its application data into buffer after total,
// what does not fit kept for the next read.
void TlsStream::openRecord(std::span<char> record, std::span<char> buffer, std::size_t& total) {
    const std::size_t room = buffer.size() - total;
    // Straight into buffer when it has room for all there may be.
    char* target = records_->maxPlainBytes(record) <= room ? buffer.data() + total
                                                            : records_->inPlace(record);
    std::size_t plainBytes = 0;
    switch (records_->open(record, target, plainBytes, sealed_, scratch_.opening)) {
        case TlsRecords::Opened::data:
            if (target == buffer.data() + total) {
                total += plainBytes;
            } else {
                const std::size_t taken = std::min(plainBytes, room);
                std::memcpy(buffer.data() + total, target, taken);
                total += taken;
                carry_.assign(target + taken, plainBytes - taken);
                carryPlain_ = plainBytes - taken;
            }
            break;
        case TlsRecords::Opened::nothing:
            break;
        case TlsRecords::Opened::closed:
            inputState_ = Input::closed;
            break;
        case TlsRecords::Opened::failed:
            inputState_ = Input::failed;
            break;
    }
}

// As many records as have arrived and fit into buffer: a device's events
// that came together are handled in one turn and relayed in one flush.
std::size_t TlsStream::readSome(Socket& socket, std::span<char> buffer,
                                boost::system::error_code& ec) {
    ec = {};
    std::size_t total = 0;
    if (carryPlain_ > 0) {
        total = std::min(carryPlain_, buffer.size());
        std::memcpy(buffer.data(), carry_.data(), total);
        carry_.erase(0, total);
        carryPlain_ -= total;
        if (carry_.empty())
            dropCarry();
    }
    std::size_t have = 0;  // bytes of records in the input scratch
    std::size_t at = 0;    // where the next record starts
    if (carryPlain_ == 0 && !carry_.empty()) {
        have = carry_.size();
        std::memcpy(scratch_.input.data(), carry_.data(), have);
        dropCarry();
    }
    boost::system::error_code readError;
    bool drained = false;
    while (carryPlain_ == 0 && total < buffer.size() && inputState_ == Input::open) {
        const std::span<char> waiting = std::span<char>(scratch_.input).subspan(at, have - at);
        const std::size_t recordBytes = records_->recordBytes(waiting);
        if (recordBytes > TlsRecords::maxRecordBytes) {
            inputState_ = Input::failed;
            break;
        }
        if (recordBytes > 0 && recordBytes <= waiting.size()) {
            openRecord(waiting.first(recordBytes), buffer, total);
            at += recordBytes;
            continue;
        }
        if (drained)
            break;
        // The part of a record at the front, and more after it: no more than
        // the caller wants and one record, so that a connection whose reader
        // is held back takes little off its socket.
        std::memmove(scratch_.input.data(), scratch_.input.data() + at, have - at);
        have -= at;
        at = 0;
        const std::size_t room =
            std::min(scratch_.input.size() - have, buffer.size() - total + TlsRecords::maxRecordBytes);
        const std::size_t read = socket.read_some(asio::buffer(scratch_.input.data() + have, room), readError);
        have += read;
        drained = readError || read < room;
    }
    if (at < have)
        carry_.append(scratch_.input.data() + at, have - at);
    if (total > 0)
        return total;
    if (inputState_ == Input::closed)
        ec = asio::error::eof;
    else if (inputState_ == Input::failed)
        ec = asio::error::connection_reset;
    else
        ec = readError ? readError : asio::error::would_block;
    return 0;
}

bool TlsStream::hasBufferedInput() const noexcept {
    if (!records_)
        return false;
    if (carryPlain_ > 0 || inputState_ != Input::open)
        return true;
    const std::size_t recordBytes = records_->recordBytes(carry_);
    return recordBytes > 0 && recordBytes <= carry_.size();
}

bool TlsStream::seal(std::string_view plaintext) noexcept {
    return records_ && records_->seal(plaintext, sealed_);
}

void TlsStream::closeNotify() noexcept {
    if (records_)
        records_->closeNotify(sealed_);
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
