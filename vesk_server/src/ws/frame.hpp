#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "limits/send_budget.hpp"
#include "memory/growing_buffer.hpp"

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
//
// Its frame is one string, header then payload; or, for a large message
// passed on as it came, the header alone followed by the incoming text,
// which is never copied.
struct OutgoingMessage {
    OutgoingMessage(SendBudget& heldIn, std::string bytes, std::size_t payloadAt) noexcept
        : frame(std::move(bytes)),
          payloadOffset(static_cast<std::uint8_t>(payloadAt)),
          budget(heldIn) {
        budget.hold(heldBytes());
    }
    OutgoingMessage(SendBudget& heldIn, std::string header, GrowingBuffer payload)
        : frame(std::move(header)),
          body(std::make_unique<Body>(std::move(payload))),
          payloadOffset(static_cast<std::uint8_t>(frame.size())),
          budget(heldIn) {
        budget.hold(heldBytes());
    }
    ~OutgoingMessage() { budget.release(heldBytes()); }
    OutgoingMessage(const OutgoingMessage&) = delete;
    OutgoingMessage& operator=(const OutgoingMessage&) = delete;

    std::string_view payload() const { return body ? body->view : frameView.substr(payloadOffset); }
    std::size_t frameBytes() const noexcept {
        return frame.size() + (body ? body->view.size() : 0);
    }

    // A large incoming text, passed on as its own piece of the frame.
    struct Body {
        explicit Body(GrowingBuffer text) : bytes(std::move(text)), view(bytes.view()) {}
        GrowingBuffer bytes;
        std::string_view view;  // what recipients queue
    };

    // A compressed frame for one window (see deflate_frame.hpp).
    struct Compressed {
        Compressed(int bits, std::string frameBytes)
            : windowBits(bits), frame(std::move(frameBytes)), view(frame) {}
        int windowBits;
        std::string frame;
        std::string_view view;  // what recipients queue
    };
    // Built on first use. A list, so that a frame never moves while
    // recipients hold it.
    const std::string_view& addCompressed(int windowBits, std::string compressed) const {
        const Compressed& added = compressedFrames.emplace_front(windowBits, std::move(compressed));
        budget.hold(added.frame.size() + compressedOverheadBytes);
        return added.view;
    }

    const std::string frame;                  // header, then payload unless there is a body
    const std::string_view frameView{frame};  // what recipients queue
    const std::unique_ptr<const Body> body;
    mutable std::forward_list<Compressed> compressedFrames;
    const std::uint8_t payloadOffset;
    SendBudget& budget;

private:
    // What the allocations cost besides the bytes: the message with its
    // shared count, a body, and a list node.
    static constexpr std::size_t sharedCountBytes = 32;
    static constexpr std::size_t compressedOverheadBytes = 64;

    std::size_t heldBytes() const noexcept {
        std::size_t bytes = sizeof(OutgoingMessage) + sharedCountBytes + frameBytes();
        if (body)
            bytes += sizeof(Body);
        for (const auto& compressed : compressedFrames)
            bytes += compressed.frame.size() + compressedOverheadBytes;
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

// A large text message whose payload, already the text to send, becomes the
// frame's body as it is.
inline Outgoing makeTextMessage(SendBudget& budget, GrowingBuffer payload) {
    std::string header;
    appendFrameHeader(header, finalTextFrame, payload.size());
    return std::make_shared<const OutgoingMessage>(budget, std::move(header), std::move(payload));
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
