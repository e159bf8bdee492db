#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vesk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace detail {

// The upgrade request as read from the wire; no request we accept has a body.
using UpgradeRequest = http::request<http::empty_body>;

}  // namespace detail
}  // namespace vesk
