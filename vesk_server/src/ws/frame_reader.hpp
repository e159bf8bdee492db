#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "limits/receive_budget.hpp"
#include "memory/growing_buffer.hpp"

namespace vesk::detail {

// WebSocket status codes that the server closes with.
enum CloseCode : std::uint16_t {
    closeGoingAway = 1001,
    closeProtocolError = 1002,
    closeBadPayload = 1007,
    closePolicy = 1008,
    closeTooBig = 1009,
};

// One thing a peer said: a whole message, a control frame, or the reason
// its stream can no longer be read.
struct PeerItem {
    // largeText: a text message too large to check where it arrived; its
    // payload is as it came (compressed or not), for takeMessage.
    enum class Kind { needMore, text, largeText, binary, ping, pong, close, failure };
    Kind kind = Kind::needMore;
    // The message (decompressed), the ping's payload, or the close reason.
    // Valid until the next call on the reader.
    std::string_view payload;
    // close: the peer's status (0 when it gave none); failure: the status to
    // close the connection with.
    std::uint16_t code = 0;
    bool compressed = false;  // largeText: the payload is still deflated
};

struct LoopScratch;

// Reads a client's frames (RFC 6455, masked) as they arrive in pieces of any
// size, and gives back whole messages: fragments joined, permessage-deflate
// undone (each message compressed on its own), text checked as UTF-8.
// Between messages it holds no buffer: an idle connection costs only this
// object. A partial message grows only with the room it is given
// (ReceiveRoom), and its hold on the loop's receive budget goes with it.
class FrameReader {
public:
    // A text message larger than this (inflated or not) is not checked where
    // it arrives: checking it would hold the loop.
    static constexpr std::size_t largeTextBytes = std::size_t(4) << 20;

    // What is held while a message arrives in pieces: the message so far
    // (or its compressed payload), a control frame's payload, and the
    // message's hold on the receive budget.
    struct Buffers {
        GrowingBuffer message;
        std::string control;
        ReceiveHold hold;  // message's capacity, as counted in the budget
    };

    FrameReader(std::size_t maxMessageBytes, bool compressionAgreed) noexcept
        : maxMessageBytes_(static_cast<std::uint32_t>(
              std::min<std::size_t>(maxMessageBytes, std::numeric_limits<std::uint32_t>::max()))),
          compressionAgreed_(compressionAgreed) {}
    FrameReader(FrameReader&&) = delete;

    // Takes bytes from the front of input, unmasking them in place, until it
    // has one item or has used all of input (needMore). After a failure it
    // must not be called again.
    // scratch: the loop's, for inflating a compressed message; room: what
    // a partial message may grow by.
    PeerItem next(std::span<char>& input, LoopScratch& scratch, ReceiveRoom& room);
    PeerItem next(std::span<char>& input, LoopScratch& scratch) {
        ReceiveRoom unbounded;
        return next(input, scratch, unbounded);
    }

    // While a long payload is being received: room for up to limit of its
    // next bytes, so a read can land there directly (then call received
    // with what landed and the size offered). Empty otherwise.
    std::span<char> directTarget(ReceiveRoom& room, std::size_t limit);
    std::span<char> directTarget() {
        ReceiveRoom unbounded;
        return directTarget(unbounded, directStepBytes);
    }
    void received(std::size_t size, std::size_t offered);

    // What the next read may bring, and the room set aside in budget for it
    // before it is made: a grant the hold was given while it waited, room
    // already held and not filled, and what the budget adds now.
    struct ReadRoom {
        std::size_t limit;      // what the read may bring; 0: it waits for room
        std::size_t allowance;  // set aside in the budget: the read's ReceiveRoom
        std::size_t wanted;     // what it would best bring: what a wait asks for
        bool inPlace;           // no room: only what is handled where it lands
    };
    ReadRoom roomForRead(ReceiveBudget& budget, std::size_t landingBytes) noexcept;
    // The hold of the message under way, if any; made for a wait if need be.
    ReceiveHold* hold() noexcept { return buffers_ ? &buffers_->hold : nullptr; }
    ReceiveHold& ensureHold();
    std::size_t maxMessageBytes() const noexcept { return maxMessageBytes_; }

    // The payload of the largeText item just given, with the hold that
    // counts it: the reader's own buffers when it was read in pieces.
    std::unique_ptr<Buffers> takeMessage(std::string_view payload);

    // The connection reads no more: drops the message under way.
    void discard() noexcept;
    // Once a connection's input is handled: the loop's inflate buffer, grown
    // by a large message, is freed. Returns the bytes freed.
    static std::size_t releaseInflated(LoopScratch& scratch) noexcept;

private:
    // How much the next read would best bring: a long payload's next step,
    // or otherwise maxBytes.
    std::size_t readWanted(std::size_t maxBytes) const noexcept;
    // Room already held and not yet filled, in the message under way.
    std::size_t spareRoom() const noexcept;
    // How much the next read may bring without any room: the rest of a frame
    // header, or a small frame's whole payload that is handled (or inflated)
    // where it lands. 0 when it needs room.
    std::size_t inPlaceBytes(std::size_t landingBytes) const noexcept;
    bool takeHeader(std::span<char>& input);
    PeerItem startFrame(std::span<char>& input, LoopScratch& scratch);
    PeerItem wholeMessageAt(std::span<char>& input, std::size_t bytes, LoopScratch& scratch);
    PeerItem finishFrame(LoopScratch& scratch);
    PeerItem finishMessage(LoopScratch& scratch);
    PeerItem controlItem();
    std::size_t headerSize() const noexcept;
    void unmask(char* data, std::size_t size) noexcept;
    void releaseBuffers();
    void reserveMessage(std::size_t size, ReceiveRoom& room);
    static constexpr std::size_t directStepBytes = 256u << 10;
    GrowingBuffer& message();
    std::string& control();
    std::size_t messageSize() const noexcept { return buffers_ ? buffers_->message.size() : 0; }

    // Packed (the limit fits 32 bits, the flags share the header's last
    // word): every idle connection holds a reader.
    std::uint32_t maxMessageBytes_;

    // The frame being read.
    unsigned char header_[14] = {};
    std::uint8_t headerHave_ = 0;
    bool inFrame_ = false;
    std::uint8_t opcode_ = 0;
    bool fin_ = false;
    std::uint8_t maskPhase_ = 0;

    // The message being read.
    bool inMessage_ = false;
    bool compressed_ = false;
    std::uint8_t messageOpcode_ = 0;
    bool compressionAgreed_;

    std::uint32_t mask_ = 0;  // in wire order
    std::uint64_t remaining_ = 0;

    // Only while something is read in pieces.
    std::unique_ptr<Buffers> buffers_;
};

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool isValidUtf8(std::string_view text) noexcept;

}  // namespace vesk::detail
