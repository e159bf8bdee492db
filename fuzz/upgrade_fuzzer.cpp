// Any bytes as an opening request: the HTTP parser and the upgrade check
// must either refuse them or accept a request that really is an upgrade,
// and the answer to an accepted one must be a 101 with a sane agreement.
#include <cstddef>
#include <cstdint>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "detail/handshake.hpp"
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
    if (!vesk::detail::isWebSocketUpgrade(request))
        return 0;
    if (!boost::beast::websocket::is_upgrade(request))
        __builtin_trap();  // stricter than the WebSocket layer's own test, never looser
    const auto answer = vesk::detail::answerUpgrade(request);
    if (answer.text.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) != 0 ||
        !answer.text.ends_with("\r\n\r\n") ||
        (answer.serverWindowBits != 0 &&
         (answer.serverWindowBits < 9 || answer.serverWindowBits > 15)))
        __builtin_trap();
    return 0;
}
