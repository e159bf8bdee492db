#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::detail {

// One outgoing text message, framed once for every recipient that takes it
// uncompressed; compressing recipients take the payload alone.
struct OutgoingMessage {
    std::string frame;  // server frame: header, then payload (never masked)
    std::size_t payloadOffset = 0;

    std::string_view payload() const { return std::string_view(frame).substr(payloadOffset); }
};

using Outgoing = std::shared_ptr<const OutgoingMessage>;

inline Outgoing makeOutgoing(std::string_view payload) {
    auto message = std::make_shared<OutgoingMessage>();
    std::string& frame = message->frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<char>(0x81));  // FIN, text
    const std::size_t size = payload.size();
    if (size < 126) {
        frame.push_back(static_cast<char>(size));
    } else if (size <= 0xffff) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xff));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff));
    }
    message->payloadOffset = frame.size();
    frame.append(payload);
    return message;
}

}  // namespace vesk::detail
