#include "detail/upgrade.hpp"

#include <algorithm>
#include <string_view>

namespace vesk::detail {
namespace {

// 22 base64 digits and "==" carry 132 bits: the last digit's low four bits
// are padding and must be zero, leaving one of A, Q, g and w.
bool isBase64Of16Bytes(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    // Spelled out rather than std::isalnum, which follows the locale.
    const bool digits = std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/';
    });
    return digits && std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

bool speaksVersion13(const UpgradeRequest& request) {
    return request.count(http::field::sec_websocket_version) == 1 &&
           request[http::field::sec_websocket_version] == "13";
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
           speaksVersion13(request) && request.count(http::field::sec_websocket_key) == 1 &&
           isBase64Of16Bytes(request[http::field::sec_websocket_key]);
}

bool asksForAnotherVersion(const UpgradeRequest& request) {
    return request.count(http::field::sec_websocket_version) != 0 && !speaksVersion13(request);
}

bool comesFromAllowedOrigin(const UpgradeRequest& request,
                            const std::vector<std::string>& allowed) {
    const std::size_t origins = request.count(http::field::origin);
    if (origins == 0)
        return true;
    // Two Origin lines say two different things: neither is believed.
    if (origins != 1)
        return false;
    const std::string_view origin = request[http::field::origin];
    return std::any_of(allowed.begin(), allowed.end(), [origin](const std::string& listed) {
        return beast::iequals(origin, listed);
    });
}

}  // namespace vesk::detail
