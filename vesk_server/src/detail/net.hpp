#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vesk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace detail {

// A plain socket under the WebSocket layer: Beast's own timer covers the
// handshakes, and an established connection has no idle timeout.
using WebSocket = websocket::stream<tcp::socket>;

// The upgrade request as read from the wire; no request we accept has a body.
using UpgradeRequest = http::request<http::empty_body>;

}  // namespace detail
}  // namespace vesk
