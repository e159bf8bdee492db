#include "detail/upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace vesk::detail {
namespace {

bool isBase64Of16Bytes(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

}  // namespace

// The header lists are read with the same token-list parser the WebSocket
// layer uses when it answers, so a request passed here is never refused there
// after the client has been registered.
bool isWebSocketUpgrade(const UpgradeRequest& request) {
    return request.method() == http::verb::get && request.version() == 11 &&
           request.count(http::field::host) == 1 &&
           http::token_list{request[http::field::connection]}.exists("upgrade") &&
           http::token_list{request[http::field::upgrade]}.exists("websocket") &&
           request[http::field::sec_websocket_version] == "13" &&
           isBase64Of16Bytes(request[http::field::sec_websocket_key]);
}

}  // namespace vesk::detail
