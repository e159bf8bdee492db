/*
 * Builds the 101 answer to an upgrade request as one string. The accept value comes from the
 * client's key; the client's compression offer is then negotiated against the server's fixed
 * terms, and the extension header appears only when that succeeds.
 */
#include "detail/handshake.hpp"

#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/detail/pmd_extension.hpp>
#include <boost/beast/websocket/option.hpp>

namespace vesk::detail {

UpgradeAnswer answerUpgrade(const UpgradeRequest& request) {
    namespace hybi = websocket::detail;
    hybi::sec_ws_accept_type accept;
    hybi::make_sec_ws_accept(accept, request[http::field::sec_websocket_key]);

    UpgradeAnswer answer;
    answer.text =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    answer.text.append(accept.data(), accept.size());
    answer.text += "\r\n";

    hybi::pmd_offer offer{};
    hybi::pmd_read(offer, request.base());
    websocket::permessage_deflate ours;
    // Without this flag the negotiation would decline whatever the client offers.
    ours.server_enable = true;
    ours.server_no_context_takeover = true;
    ours.client_no_context_takeover = true;
    http::fields agreed;
    hybi::pmd_offer config{};
    hybi::pmd_negotiate(agreed, config, offer, ours);
    if (config.accept) {
        answer.text += "Sec-WebSocket-Extensions: ";
        answer.text += agreed[http::field::sec_websocket_extensions];
        answer.text += "\r\n";
        // An offer with server_max_window_bits=10 leaves 10 here; one that names no size leaves
        // 15, the library's default.
        answer.serverWindowBits = config.server_max_window_bits;
    }
    answer.text += "\r\n";
    return answer;
}

}  // namespace vesk::detail
