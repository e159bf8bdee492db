#pragma once

#include <string>
#include <string_view>

#include "detail/frame.hpp"

namespace vesk::detail {

// message as one permessage-deflate frame for a compressor window of
// windowBits, compressed on the first call for that window and kept with the
// message for every later recipient.
const std::string& compressedFrame(const OutgoingMessage& message, int windowBits);

}  // namespace vesk::detail
