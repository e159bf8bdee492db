#pragma once

#include <string>

#include "detail/net.hpp"

namespace vesk::detail {

// The server's side of an accepted opening handshake.
struct UpgradeAnswer {
    std::string text;        // the whole 101 answer, headers and blank line
    int serverWindowBits = 0;  // compressor window agreed for our messages; 0: none
};

// Answers a request that passed isWebSocketUpgrade. permessage-deflate is
// agreed when offered, always without context takeover in either direction:
// each of our messages is compressed on its own, so one compressed frame
// serves every recipient with the same window, and a client's messages can
// be inflated without keeping a decompressor per connection.
UpgradeAnswer answerUpgrade(const UpgradeRequest& request);

}  // namespace vesk::detail
