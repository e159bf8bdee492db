#pragma once

#include <string>

#include "detail/net.hpp"

namespace vesk::detail {

// The server's side of an accepted opening handshake.
struct UpgradeAnswer {
    std::string text;        // the whole 101 answer, headers and blank line
    int serverWindowBits = 0;  // compressor window agreed for our messages; 0: none
};

// Answers a request that passed isWebSocketUpgrade. The first acceptable
// permessage-deflate offer (RFC 7692) is agreed, always without context
// takeover in either direction: each of our messages is compressed on its
// own, so one compressed frame serves every recipient with the same window,
// and a client's messages can be inflated without keeping a decompressor per
// connection. An offer is passed over when it has a parameter we do not know,
// one twice, or a value out of range; and when it limits our window to 8
// bits, which zlib cannot compress with (it widens 8 to 9).
UpgradeAnswer answerUpgrade(const UpgradeRequest& request);

}  // namespace vesk::detail
