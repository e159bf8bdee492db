#pragma once

#include <string>
#include <string_view>

#include "ws/frame.hpp"

namespace vesk::detail {

struct LoopScratch;

// payload as permessage-deflate carries it: raw deflate with a window of
// windowBits, sync-flushed, without the empty block that ends the flush.
// The compressor is the loop's, from scratch.
std::string deflatePayload(std::string_view payload, int windowBits, LoopScratch& scratch);

// message as one permessage-deflate frame for a compressor window of
// windowBits, compressed on the first call for that window and kept with the
// message for every later recipient.
const std::string_view& compressedFrame(const OutgoingMessage& message, int windowBits,
                                        LoopScratch& scratch);

}  // namespace vesk::detail
