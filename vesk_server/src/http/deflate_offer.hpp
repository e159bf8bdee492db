#pragma once

#include <optional>

#include "net.hpp"

namespace vesk::detail {

// Our compressor's window under an accepted permessage-deflate offer.
struct DeflateWindow {
    int bits = 15;
    bool setByOffer = false;  // server_max_window_bits was offered, so it is answered
};

// The first acceptable permessage-deflate offer (RFC 7692) of the request, in
// the order offered, among every Sec-WebSocket-Extensions field; nothing when
// there is none or a field is not well formed. An offer is passed over when it
// has a parameter we do not know, one twice, or a value out of range; and when
// it limits our window to 8 bits, which zlib cannot compress with (it widens 8
// to 9).
std::optional<DeflateWindow> agreedWindow(const UpgradeRequest& request);

}  // namespace vesk::detail
