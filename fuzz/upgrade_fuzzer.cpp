// Any bytes as an opening request: the HTTP parser and the upgrade check
// must either refuse them or accept a request that really is an upgrade.
#include <cstddef>
#include <cstdint>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "detail/upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done())
        return 0;
    const auto& request = parser.get();
    if (vesk::detail::isWebSocketUpgrade(request) && !boost::beast::websocket::is_upgrade(request))
        __builtin_trap();  // stricter than the WebSocket layer's own test, never looser
    return 0;
}
