#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/ws_peer.hpp"

namespace marlinth::test {

// A client TLS context that trusts exactly certificatePem and asks for
// http/1.1 by ALPN, as browsers do; TLS 1.2 to maxVersion.
boost::asio::ssl::context trustingContext(const std::string& certificatePem,
                                          int maxVersion = 0 /* newest */);

// A wss:// client for tests, independent of the relay's own TLS: Beast's
// WebSocket stream over Asio's SSL stream, verifying 127.0.0.1's
// certificate. Every wait has a deadline; one read is always pending.
class TlsPeer {
public:
    // Connects, has the TLS and then the WebSocket handshake; throws on
    // failure. resume: a session of an earlier connection to offer.
    TlsPeer(unsigned short port, boost::asio::ssl::context& context, std::string target = "/",
            SSL_SESSION* resume = nullptr);
    ~TlsPeer();

    void sendText(std::string_view text);
    std::optional<std::string> receiveText(std::chrono::milliseconds timeout = defaultTimeout);
    bool waitClosed(std::chrono::milliseconds timeout = defaultTimeout);
    std::optional<std::uint16_t> closeCode() const { return closeCode_; }

    SSL* native() { return ws_.next_layer().native_handle(); }

private:
    void readNext();
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds timeout);

    boost::asio::io_context context_;
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> received_;
    bool closed_ = false;
    std::optional<std::uint16_t> closeCode_;
};

}  // namespace marlinth::test
