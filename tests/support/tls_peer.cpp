/*
 * Drives a wss client on the calling thread: waits turn the private io_context through runUntil(),
 * so no handler runs between calls. The constructor connects, does the TLS and then the WebSocket
 * handshake, and leaves a read pending. That read's handler queues messages in received_ and
 * starts the next read, until an error sets closed_. Sending turns the same loop, so messages that
 * come in meanwhile are queued for receiveText().
 */
#include "support/tls_peer.hpp"

#include <stdexcept>

#include <openssl/ssl.h>

#include "support/run_until.hpp"

namespace marlinth::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

asio::ssl::context trustingContext(const std::string& certificatePem, int maxVersion) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(certificatePem));
    context.set_verify_mode(asio::ssl::verify_peer);
    // The floor is TLS 1.0 so that a maxVersion below TLS 1.2 still leaves a version to offer; a
    // maxVersion of 0 sets no ceiling.
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
    // TLS 1.0 and 1.1 need the legacy security level to be offered at all.
    if (maxVersion != 0 && maxVersion < TLS1_2_VERSION)
        SSL_CTX_set_security_level(context.native_handle(), 0);
    // ALPN's wire form puts a length byte before each name: 8, then the eight characters of
    // http/1.1, nine bytes in all.
    static constexpr unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(context.native_handle(), http11, sizeof http11);
    SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_CLIENT);
    return context;
}

template <class Done>
bool TlsPeer::runUntil(Done done, std::chrono::milliseconds timeout) {
    // The qualified name reaches the free function, which this member would otherwise hide.
    return test::runUntil(context_, done, timeout);
}

TlsPeer::TlsPeer(unsigned short port, asio::ssl::context& context, std::string target,
                 SSL_SESSION* resume)
    : ws_(context_, context) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true));
    SSL* ssl = ws_.next_layer().native_handle();
    // The expected name and the session to resume must be set before the handshake, which uses
    // both.
    SSL_set1_host(ssl, "127.0.0.1");
    if (resume)
        SSL_set_session(ssl, resume);
    std::optional<beast::error_code> result;
    ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                     [&](beast::error_code ec) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, defaultTimeout))
        throw std::runtime_error("TLS handshake timed out");
    if (*result)
        throw beast::system_error(*result, "TLS handshake");
    // Without the reset the next wait would end at once on the TLS handshake's result.
    result.reset();
    ws_.read_message_max(0);
    ws_.async_handshake("127.0.0.1", target, [&](beast::error_code ec) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, defaultTimeout))
        throw std::runtime_error("handshake timed out");
    if (*result)
        throw beast::system_error(*result, "handshake");
    readNext();
}

// A client that leaves without close_notify loses its session for
// resumption: OpenSSL takes the connection for a broken one.
TlsPeer::~TlsPeer() {
    SSL_shutdown(native());
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
}

void TlsPeer::readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            closed_ = true;
            if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none)
                closeCode_ = ws_.reason().code;
            return;
        }
        received_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.clear();
        readNext();
    });
}

void TlsPeer::sendText(std::string_view text) {
    std::optional<beast::error_code> result;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](beast::error_code ec, std::size_t) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, defaultTimeout) || *result)
        throw std::runtime_error("send failed");
}

std::optional<std::string> TlsPeer::receiveText(std::chrono::milliseconds timeout) {
    // closed_ only ends the wait: messages queued before the close are still handed out, and
    // nullopt follows once the queue is empty.
    if (!runUntil([&] { return !received_.empty() || closed_; }, timeout) || received_.empty())
        return std::nullopt;
    std::string text = std::move(received_.front());
    received_.pop_front();
    return text;
}

bool TlsPeer::waitClosed(std::chrono::milliseconds timeout) {
    return runUntil([&] { return closed_; }, timeout);
}

}  // namespace marlinth::test
