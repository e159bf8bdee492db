#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/value.hpp>

namespace marlinth::test {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds defaultTimeout = 5s;

struct PeerOptions {
    std::string target = "/";
    bool offerDeflate = false;
    int serverWindowBits = 15;  // the largest compressor window the offer lets the server use
    std::vector<std::pair<std::string, std::string>> headers = {};  // added to the upgrade request
};

// A WebSocket client for tests, with a deadline on every wait. It keeps one
// read pending at all times, so messages are collected while it sends.
class WsPeer {
public:
    // Connects to 127.0.0.1:port and completes the handshake; throws on failure.
    explicit WsPeer(unsigned short port, PeerOptions options = {});
    ~WsPeer();

    void sendText(std::string_view text, std::chrono::milliseconds timeout = defaultTimeout);
    void sendBinary(std::string_view bytes);
    // Writes bytes as they are onto the TCP stream (hand-made frames); false
    // if the connection failed on the way.
    bool sendRaw(std::string_view bytes, std::chrono::milliseconds timeout = defaultTimeout);

    // The next message, or nothing if none arrives in time or the connection ends.
    std::optional<std::string> receiveText(std::chrono::milliseconds timeout = defaultTimeout);
    // The next message read as JSON; fails the test if it is not JSON.
    std::optional<boost::json::value> receiveJson(
        std::chrono::milliseconds timeout = defaultTimeout);

    // True once the server has ended the connection, waiting up to timeout;
    // messages still arriving meanwhile are kept.
    bool waitClosed(std::chrono::milliseconds timeout = defaultTimeout);
    // The status code of the server's close frame, 0 for a frame without one;
    // nothing if no close frame came.
    std::optional<std::uint16_t> closeCode() const { return closeCode_; }

    // A clean close from this side; waits for the server's answer.
    void close();

    const boost::beast::websocket::response_type& handshakeResponse() const { return response_; }
    // The underlying socket, for options such as a filter that drops everything.
    boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

private:
    void sendMessage(std::string_view payload, bool binary, std::chrono::milliseconds timeout);
    void readNext();
    // Runs the peer's own loop until done() holds or the deadline passes.
    template <class Done>
    bool runUntil(Done done, std::chrono::milliseconds timeout);

    boost::asio::io_context context_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::websocket::response_type response_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> received_;
    bool closed_ = false;
    std::optional<std::uint16_t> closeCode_;
};

// A client frame (masked with a zero key): opcode 1 text, 2 binary, 8 close.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);

// Writes request to 127.0.0.1:port and returns all that comes back until the
// server closes the connection or the deadline passes.
std::string rawExchange(unsigned short port, std::string_view request,
                        std::chrono::milliseconds timeout = defaultTimeout);

// RFC 6455's example key, whose accept value is "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
inline constexpr std::string_view exampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A valid upgrade request for target with the given extra header lines.
std::string upgradeRequest(std::string_view target = "/", std::string_view extraHeaders = "",
                           std::string_view key = exampleKey);

}  // namespace marlinth::test
