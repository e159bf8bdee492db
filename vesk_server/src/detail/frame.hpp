#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "detail/send_budget.hpp"

namespace vesk::detail {

// Appends a server frame header (never masked): first byte, then the length.
inline void appendFrameHeader(std::string& out, std::uint8_t first, std::size_t size) {
    out.push_back(static_cast<char>(first));
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
    }
}

inline constexpr std::size_t maxFrameHeaderBytes = 10;
inline constexpr std::uint8_t finalTextFrame = 0x81;            // FIN, text
inline constexpr std::uint8_t finalCompressedTextFrame = 0xC1;  // FIN, RSV1, text
inline constexpr std::uint8_t closeFrame = 0x88;
inline constexpr std::uint8_t pongFrame = 0x8A;

// Bytes on their way to one or more peers: a text message framed once for
// every recipient that takes it uncompressed and compressed once for all
// recipients with the same window, a control frame, or the opening answer.
// Held in the loop's send budget from its making until its last recipient
// has written it.
struct OutgoingMessage {
    OutgoingMessage(SendBudget& heldIn, std::string bytes, std::size_t payloadAt) noexcept
        : frame(std::move(bytes)), payloadOffset(payloadAt), budget(heldIn) {
        budget.hold(heldBytes());
    }
    ~OutgoingMessage() { budget.release(heldBytes()); }
    OutgoingMessage(const OutgoingMessage&) = delete;
    OutgoingMessage& operator=(const OutgoingMessage&) = delete;

    std::string_view payload() const { return std::string_view(frame).substr(payloadOffset); }

    // Compressed frames by window bits, built on first use (see deflate_frame.hpp).
    // A list, so that a frame never moves while recipients hold it.
    const std::string& addCompressed(int windowBits, std::string compressed) const {
        const std::string& added =
            compressedFrames.emplace_front(windowBits, std::move(compressed)).second;
        budget.hold(added.size() + compressedOverheadBytes);
        return added;
    }

    const std::string frame;  // header, then payload
    const std::size_t payloadOffset;
    mutable std::forward_list<std::pair<int, std::string>> compressedFrames;
    SendBudget& budget;

private:
    // What the allocations cost besides the bytes: the message with its
    // shared count, and a list node.
    static constexpr std::size_t sharedCountBytes = 32;
    static constexpr std::size_t compressedOverheadBytes = 64;

    std::size_t heldBytes() const noexcept {
        std::size_t bytes = sizeof(OutgoingMessage) + sharedCountBytes + frame.size();
        for (const auto& compressed : compressedFrames)
            bytes += compressed.second.size() + compressedOverheadBytes;
        return bytes;
    }
};

using Outgoing = std::shared_ptr<const OutgoingMessage>;

// A text message whose payload (anything with size() and appendTo(std::string&),
// such as an EnvelopeText) is written once, straight after the header.
template <class Payload>
Outgoing makeTextMessage(SendBudget& budget, const Payload& payload) {
    std::string frame;
    frame.reserve(maxFrameHeaderBytes + payload.size());
    appendFrameHeader(frame, finalTextFrame, payload.size());
    const std::size_t payloadOffset = frame.size();
    payload.appendTo(frame);
    return std::make_shared<const OutgoingMessage>(budget, std::move(frame), payloadOffset);
}

inline Outgoing makeControlFrame(SendBudget& budget, std::uint8_t first, std::string_view payload) {
    std::string frame;
    frame.reserve(2 + payload.size());
    appendFrameHeader(frame, first, payload.size());
    const std::size_t payloadOffset = frame.size();
    frame.append(payload);
    return std::make_shared<const OutgoingMessage>(budget, std::move(frame), payloadOffset);
}

// Bytes that are no frame (the answer to the opening request).
inline Outgoing makeRawBytes(SendBudget& budget, std::string bytes) {
    return std::make_shared<const OutgoingMessage>(budget, std::move(bytes), 0);
}

}  // namespace vesk::detail
