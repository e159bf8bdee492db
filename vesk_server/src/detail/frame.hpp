#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

inline constexpr std::uint8_t finalTextFrame = 0x81;            // FIN, text
inline constexpr std::uint8_t finalCompressedTextFrame = 0xC1;  // FIN, RSV1, text

// One outgoing text message, framed once for every recipient that takes it
// uncompressed, and compressed once for all recipients with the same window.
struct OutgoingMessage {
    std::string frame;  // header, then payload
    std::size_t payloadOffset = 0;
    // Compressed frames by window bits, built on first use (see deflate_frame.hpp).
    // A list, so that a frame never moves while recipients hold it.
    mutable std::forward_list<std::pair<int, std::string>> compressedFrames;

    std::string_view payload() const { return std::string_view(frame).substr(payloadOffset); }
};

using Outgoing = std::shared_ptr<const OutgoingMessage>;

inline Outgoing makeOutgoing(std::string_view payload) {
    auto message = std::make_shared<OutgoingMessage>();
    std::string& frame = message->frame;
    frame.reserve(payload.size() + 10);
    appendFrameHeader(frame, finalTextFrame, payload.size());
    message->payloadOffset = frame.size();
    frame.append(payload);
    return message;
}

}  // namespace vesk::detail
