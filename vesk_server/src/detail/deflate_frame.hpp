#pragma once

#include <string>
#include <string_view>

#include "detail/frame.hpp"

namespace vesk::detail {

// The compressor window (in bits) that an upgrade answer's
// Sec-WebSocket-Extensions value agreed for this server, or 0 when it agreed
// no compression. The server always answers server_no_context_takeover, so
// every message is compressed on its own and one compressed frame serves
// every recipient with the same window.
int agreedServerWindowBits(std::string_view extensionsAnswer);

// message as one permessage-deflate frame for a compressor window of
// windowBits, compressed on the first call for that window and kept with the
// message for every later recipient.
const std::string& compressedFrame(const OutgoingMessage& message, int windowBits);

}  // namespace vesk::detail
