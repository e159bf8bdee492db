#include "detail/upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vesk::detail {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// True if the comma-separated header value lists token, ignoring case and spaces.
bool listsToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        const auto first = item.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            continue;
        item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
        if (equalsIgnoringCase(item, token))
            return true;
    }
    return false;
}

bool isBase64Of16Bytes(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

}  // namespace

bool isWebSocketUpgrade(const UpgradeRequest& request) {
    return request.method() == http::verb::get && request.version() == 11 &&
           request.count(http::field::host) == 1 &&
           listsToken(request[http::field::connection], "upgrade") &&
           listsToken(request[http::field::upgrade], "websocket") &&
           request[http::field::sec_websocket_version] == "13" &&
           isBase64Of16Bytes(request[http::field::sec_websocket_key]);
}

}  // namespace vesk::detail
