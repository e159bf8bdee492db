// Any bytes as an opening request: the HTTP parser and the upgrade check
// must either refuse them or accept a request that really is an upgrade,
// and the answer to an accepted one must be a 101 with a sane agreement.
// Whatever key a request is read to carry must admit it when listed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "http/opening_handshake.hpp"
#include "http/presented_key.hpp"

namespace {

// The value of the answer's header name, or nothing when it has none.
std::string_view headerOf(std::string_view answer, std::string_view name) {
    const std::string line = "\r\n" + std::string(name) + ": ";
    const std::size_t at = answer.find(line);
    if (at == std::string_view::npos)
        return {};
    const std::size_t from = at + line.size();
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// Our compressor is told a window only when the offer named one, and never
// one of 8 bits; the client's window is never named.
bool agreementMatches(std::string_view extensions, int windowBits) {
    if (windowBits == 0)
        return extensions.empty();
    constexpr std::string_view agreed =
        "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    if (extensions == agreed)
        return windowBits == 15;
    return windowBits >= 9 && windowBits <= 15 &&
           extensions ==
               std::string(agreed) + "; server_max_window_bits=" + std::to_string(windowBits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    boost::beast::error_code ec;
    vesk::detail::putRequest(parser, {reinterpret_cast<const char*>(data), size}, ec);
    if (ec || !parser.is_header_done())
        return 0;
    const auto& request = parser.get();
    const auto presented = vesk::detail::presentedKey(request);
    if (presented.kind == vesk::detail::PresentedKey::Kind::one &&
        vesk::DeviceKeys::isWellFormedKey(presented.key)) {
        const vesk::DeviceKeys listed({{"device", presented.key}});
        if (!vesk::detail::admittedKey(request, listed))
            __builtin_trap();
    }
    if (!vesk::detail::isWebSocketUpgrade(request))
        return 0;
    // Stricter than Beast's own test, never looser, once the lines of each
    // list field are joined into one.
    auto joined = request;
    for (const auto field : {http::field::connection, http::field::upgrade}) {
        std::string list;
        const auto [first, last] = request.equal_range(field);
        for (auto line = first; line != last; ++line)
            list.append(line == first ? "" : ", ").append(line->value());
        joined.set(field, list);
    }
    if (!boost::beast::websocket::is_upgrade(joined))
        __builtin_trap();
    const auto answer = vesk::detail::answerUpgrade(request);
    const std::string_view accept = headerOf(answer.text, "Sec-WebSocket-Accept");
    if (answer.text.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) != 0 ||
        !answer.text.ends_with("\r\n\r\n") || accept.size() != 28 || !accept.ends_with("=") ||
        !agreementMatches(headerOf(answer.text, "Sec-WebSocket-Extensions"),
                          answer.serverWindowBits))
        __builtin_trap();
    return 0;
}
