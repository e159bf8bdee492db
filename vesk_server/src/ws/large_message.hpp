#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/envelope.hpp"
#include "memory/growing_buffer.hpp"
#include "ws/frame.hpp"
#include "ws/frame_reader.hpp"

namespace vesk::detail {

// A text message too large to check on the loop, on its way through the
// loop's worker thread: inflated if need be, checked as UTF-8, read as an
// envelope, and made ready to be passed on without a copy. Until it is
// dropped, on the loop, it keeps its hold on the receive budget.
class LargeMessage {
public:
    LargeMessage(std::unique_ptr<FrameReader::Buffers> arrived, bool compressed,
                 std::size_t maxMessageBytes);
    LargeMessage(const LargeMessage&) = delete;
    LargeMessage& operator=(const LargeMessage&) = delete;

    // On the worker thread: does all of the above. Never throws.
    void prepare() noexcept;

    // Then, on the loop. The envelope, or null when the message failed.
    const Envelope* envelope() const noexcept { return envelope_ ? &*envelope_ : nullptr; }
    // Why it failed: the status to close with (0 for none), and the error
    // line's description (empty for none).
    std::uint16_t failureCode() const noexcept { return failureCode_; }
    const std::string& failureText() const noexcept { return failureText_; }

    // What it holds besides the message as it arrived (counted in the
    // receive budget): the text inflated or written anew.
    std::size_t workBytes() const noexcept { return inflated_.capacity() + relayText_.capacity(); }
    // The message's text (inflated), which the envelope's views point into.
    std::string_view text() const noexcept;

    // The message for {"event":event,"data":data} when data is this
    // envelope's own, framed around the text without copying it; null
    // otherwise. The same message for every call.
    Outgoing relayed(SendBudget& budget, std::string_view event, std::string_view data);

private:
    void fail(std::uint16_t code, std::string text = {}) noexcept;
    void makeRelayText();

    std::unique_ptr<FrameReader::Buffers> arrived_;  // with its hold
    bool compressed_;
    std::size_t maxMessageBytes_;
    GrowingBuffer inflated_;
    std::optional<Envelope> envelope_;
    // The text to pass on: the message itself when it is already written
    // that way (empty here), else written anew.
    GrowingBuffer relayText_;
    bool textAsItCame_ = false;
    Outgoing relayed_;
    std::uint16_t failureCode_ = 0;
    std::string failureText_;
};

}  // namespace vesk::detail
