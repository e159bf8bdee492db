/*
 * Drives a plain WebSocket client on the calling thread and offers helpers for hand-made traffic.
 * WsPeer's waits turn its own io_context through runUntil(), and readNext() starts itself again
 * after each message, so sends and receives alike fill received_ until a read error sets closed_.
 * sendRaw() goes past the WebSocket layer to the socket, for bytes such as clientFrame() builds.
 * rawExchange() needs no WsPeer and can send what upgradeRequest() returns.
 */
#include "support/ws_peer.hpp"

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "support/run_until.hpp"

namespace marlinth::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

template <class Done>
bool WsPeer::runUntil(Done done, std::chrono::milliseconds timeout) {
    return test::runUntil(context_, done, timeout);
}

WsPeer::WsPeer(unsigned short port, PeerOptions options) : ws_(context_) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.next_layer().set_option(tcp::no_delay(true));
    if (options.offerDeflate) {
        websocket::permessage_deflate deflate;
        // This only offers compression; whether it is used depends on the server's answer. The
        // default of 15 bits is a window of 32 KiB.
        deflate.client_enable = true;
        deflate.server_max_window_bits = options.serverWindowBits;
        ws_.set_option(deflate);
    }
    ws_.set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& request) {
            // set() replaces a field of the same name, so of two equal names in headers the last
            // value is sent.
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
    // Zero lifts Beast's limit on message size, so large messages do not end the connection.
    ws_.read_message_max(0);
    std::optional<beast::error_code> result;
    ws_.async_handshake(response_, "127.0.0.1", options.target,
                        [&](beast::error_code ec) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, defaultTimeout))
        throw std::runtime_error("handshake timed out");
    if (*result)
        throw beast::system_error(*result, "handshake");
    readNext();
}

WsPeer::~WsPeer() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
}

void WsPeer::readNext() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            closed_ = true;
            // A close frame that came in before a failed answer still counts.
            if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none)
                closeCode_ = ws_.reason().code;
            return;
        }
        received_.push_back(beast::buffers_to_string(buffer_.data()));
        buffer_.clear();
        readNext();
    });
}

void WsPeer::sendText(std::string_view text, std::chrono::milliseconds timeout) {
    sendMessage(text, false, timeout);
}

void WsPeer::sendBinary(std::string_view bytes) {
    sendMessage(bytes, true, defaultTimeout);
}

void WsPeer::sendMessage(std::string_view payload, bool binary, std::chrono::milliseconds timeout) {
    // The stream keeps this setting, so it is set again for every message.
    ws_.binary(binary);
    std::optional<beast::error_code> result;
    ws_.async_write(asio::buffer(payload), [&](beast::error_code ec, std::size_t) { result = ec; });
    if (!runUntil([&] { return result.has_value(); }, timeout) || *result)
        throw std::runtime_error("send failed");
}

bool WsPeer::sendRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
    std::optional<beast::error_code> result;
    asio::async_write(ws_.next_layer(), asio::buffer(bytes),
                      [&](beast::error_code ec, std::size_t) { result = ec; });
    // A timeout throws, while a connection error is a result the caller may expect and comes back
    // as false.
    if (!runUntil([&] { return result.has_value(); }, timeout))
        throw std::runtime_error("raw send timed out");
    return !*result;
}

std::optional<std::string> WsPeer::receiveText(std::chrono::milliseconds timeout) {
    // With one message queued and the connection closed, the first call returns the message and
    // the second returns nullopt without waiting.
    if (!runUntil([&] { return !received_.empty() || closed_; }, timeout) || received_.empty())
        return std::nullopt;
    std::string text = std::move(received_.front());
    received_.pop_front();
    return text;
}

std::optional<boost::json::value> WsPeer::receiveJson(std::chrono::milliseconds timeout) {
    const auto text = receiveText(timeout);
    if (!text)
        return std::nullopt;
    boost::json::parse_options options;
    // The parser's default depth limit of 32 would refuse deeply nested messages.
    options.max_depth = 100000;
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec, {}, options);
    // A parse error is recorded as a test failure but does not stop the test; the value returned
    // is then null.
    EXPECT_FALSE(ec) << "not JSON: " << *text;
    return value;
}

bool WsPeer::waitClosed(std::chrono::milliseconds timeout) {
    return runUntil([&] { return closed_; }, timeout);
}

void WsPeer::close() {
    std::optional<beast::error_code> result;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code ec) { result = ec; });
    // Waits for the pending read's handler too, so that closed_ is set when close() returns in
    // time.
    runUntil([&] { return result.has_value() && closed_; }, defaultTimeout);
    if (result && !*result)
        closeCode_ = ws_.reason().code;
}

std::string clientFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
    std::string frame;
    // For "Hi" as final text the frame is 0x81, 0x82, four zero bytes and the two characters: the
    // top bit marks the final frame in the first byte and the mask in the second.
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    const std::size_t size = payload.size();
    if (size < 126) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xffff) {
        // 126 announces a 16-bit length, high byte first: 300 becomes 0x01, 0x2C.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xff));
    } else {
        // 127 announces a 64-bit length in the same order; 65536 is the smallest size sent this
        // way.
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((size >> shift) & 0xff));
    }
    frame.append(4, '\0');  // a zero mask leaves the payload as it is
    frame.append(payload);
    return frame;
}

std::string rawExchange(unsigned short port, std::string_view request,
                        std::chrono::milliseconds timeout) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    char chunk[4096];
    bool ended = false;
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            reply.append(chunk, n);
            if (ec)
                ended = true;
            else
                readMore();
        });
    };
    readMore();
    // Returns early once a read ends in an error, since no work is left then; after a timeout the
    // reply so far is still returned.
    context.run_for(timeout);
    if (!ended)
        ADD_FAILURE() << "the server did not close the connection in time";
    return reply;
}

std::string upgradeRequest(std::string_view target, std::string_view extraHeaders,
                           std::string_view key) {
    std::string request = "GET ";
    request.append(target);
    request.append(
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ");
    request.append(key);
    request.append("\r\n");
    // extraHeaders must end each of its lines with CRLF; the empty line after them ends the
    // request head.
    request.append(extraHeaders);
    request.append("\r\n");
    return request;
}

}  // namespace marlinth::test
