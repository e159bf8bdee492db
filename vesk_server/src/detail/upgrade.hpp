#pragma once

#include <string>
#include <vector>

#include "detail/net.hpp"

namespace vesk::detail {

// A connection whose opening request has been read and checked, before the
// 101 answer is written.
struct PendingUpgrade {
    Socket socket;
    UpgradeRequest request;
    std::string early;  // bytes that came after the request, already read
};

// True for a valid RFC 6455 opening handshake: GET over HTTP/1.1 with a Host,
// "Connection: upgrade", "Upgrade: websocket", version 13 and one key that is
// the base64 form of 16 bytes. Any path and query; subprotocols are ignored.
bool isWebSocketUpgrade(const UpgradeRequest& request);

// True when the request names a WebSocket version other than 13: its refusal
// then says which version we speak (RFC 6455 section 4.2.2).
bool asksForAnotherVersion(const UpgradeRequest& request);

// True when the request may come from where it says: it carries no Origin
// (device apps send none; browsers always do), or exactly one that is in
// allowed. Scheme and host are compared without regard to ASCII case.
bool comesFromAllowedOrigin(const UpgradeRequest& request, const std::vector<std::string>& allowed);

}  // namespace vesk::detail
