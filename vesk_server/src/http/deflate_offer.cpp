#include "http/deflate_offer.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::detail {
namespace {

// tchar of RFC 7230 section 3.2.6.
bool isTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits one Sec-WebSocket-Extensions field into its extensions, each with
// its parameters, checking it against RFC 6455 section 9.1 (a quoted value
// being a token once unescaped); false when it does not conform. ext_list
// then reads each extension on its own: given the whole list, Beast's drops
// the rest of the list after a parameter without a value that precedes a
// comma, and gives an extension that ends the list the parameters of the one
// before it.
bool splitExtensions(std::string_view text, std::vector<std::string_view>& extensions) {
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    };
    const auto takeToken = [&] {
        const std::size_t from = at;
        while (at < text.size() && isTokenChar(text[at])) ++at;
        return at > from;
    };
    const auto takeQuotedToken = [&] {
        if (at == text.size() || text[at] != '"')
            return false;
        const std::size_t from = ++at;
        for (; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\')
                ++at;
            if (at == text.size() || !isTokenChar(text[at]))
                return false;
        }
        return at < text.size() && at++ > from;
    };
    bool needComma = false;
    const std::size_t before = extensions.size();
    for (;;) {
        skipSpace();
        if (at == text.size())
            return extensions.size() > before;
        if (text[at] == ',') {  // empty list elements are allowed (RFC 7230 section 7)
            ++at;
            needComma = false;
            continue;
        }
        const std::size_t from = at;
        if (needComma || !takeToken())
            return false;
        std::size_t end = at;
        for (;;) {
            skipSpace();
            if (at == text.size() || text[at] != ';')
                break;
            ++at;
            skipSpace();
            if (!takeToken())
                return false;
            const std::size_t nameEnd = at;
            skipSpace();
            if (at < text.size() && text[at] == '=') {
                ++at;
                skipSpace();
                if (!takeToken() && !takeQuotedToken())
                    return false;
            } else {
                at = nameEnd;
            }
            end = at;
        }
        extensions.push_back(text.substr(from, end - from));
        needComma = true;
    }
}

// A window size as RFC 7692 section 7.1.2 writes it: 8 to 15 in decimal,
// without leading zeros.
std::optional<int> windowBits(std::string_view value) {
    if (value.size() == 1 && (value[0] == '8' || value[0] == '9'))
        return value[0] - '0';
    if (value.size() == 2 && value[0] == '1' && value[1] >= '0' && value[1] <= '5')
        return 10 + (value[1] - '0');
    return std::nullopt;
}

// The window that one permessage-deflate offer leaves us; nothing when the
// offer cannot be accepted.
std::optional<DeflateWindow> acceptableWindow(const http::param_list& parameters) {
    enum { serverNoTakeover, clientNoTakeover, serverWindow, clientWindow, known };
    static constexpr std::array<std::string_view, known> names = {
        "server_no_context_takeover", "client_no_context_takeover", "server_max_window_bits",
        "client_max_window_bits"};
    std::array<bool, known> seen{};
    DeflateWindow window;
    for (const auto& [name, value] : parameters) {
        std::size_t which = 0;
        while (which < known && !beast::iequals(name, names[which])) ++which;
        if (which == known || std::exchange(seen[which], true))
            return std::nullopt;
        switch (which) {
            case serverNoTakeover:
            case clientNoTakeover:
                if (!value.empty())
                    return std::nullopt;
                break;
            case serverWindow: {
                // zlib compresses with 9 when asked for 8, past what the peer allows.
                const auto bits = windowBits(value);
                if (!bits || *bits == 8)
                    return std::nullopt;
                window = {*bits, true};
                break;
            }
            case clientWindow:
                // We inflate with the widest window, which reads any narrower one.
                if (!value.empty() && !windowBits(value))
                    return std::nullopt;
                break;
        }
    }
    return window;
}

}  // namespace

std::optional<DeflateWindow> agreedWindow(const UpgradeRequest& request) {
    std::vector<std::string_view> extensions;
    const auto fields = request.equal_range(http::field::sec_websocket_extensions);
    for (auto field = fields.first; field != fields.second; ++field)
        if (!splitExtensions(field->value(), extensions))
            return std::nullopt;
    for (const std::string_view text : extensions) {
        const auto [extension, parameters] = *http::ext_list{text}.begin();
        if (beast::iequals(extension, "permessage-deflate"))
            if (auto window = acceptableWindow(parameters))
                return window;
    }
    return std::nullopt;
}

}  // namespace vesk::detail
