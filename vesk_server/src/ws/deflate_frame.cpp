/*
 * Compresses text messages for permessage-deflate and frames the result. compressedFrame first
 * looks in the message for a frame made for the same window, and only on a miss compresses the
 * payload and stores the new frame there.
 */
#include "ws/deflate_frame.hpp"

#include <array>
#include <memory>
#include <stdexcept>

#include <boost/beast/zlib/deflate_stream.hpp>

#include "memory/loop_scratch.hpp"

namespace vesk::detail {
namespace {

namespace zlib = boost::beast::zlib;

constexpr int compressionLevel = 6;
constexpr int memoryLevel = 8;

// The loop's compressor for windowBits, reset before every message: a loop
// compresses one message at a time.
zlib::deflate_stream& compressorFor(int windowBits, LoopScratch& scratch) {
    auto& stream = scratch.deflaters.at(static_cast<std::size_t>(windowBits));
    if (!stream) {
        stream = std::make_unique<zlib::deflate_stream>();
        stream->reset(compressionLevel, windowBits, memoryLevel, zlib::Strategy::normal);
    }
    // Keeps the settings but forgets the previous message: a frame is shared by recipients who may
    // not have received that one, so it must not refer back to it.
    stream->reset();
    return *stream;
}

std::string compress(std::string_view payload, int windowBits, LoopScratch& scratch) {
    const std::string compressed = deflatePayload(payload, windowBits, scratch);
    std::string frame;
    frame.reserve(compressed.size() + 10);
    // The header carries the compressed length: 300 bytes give C1 7E 01 2C.
    appendFrameHeader(frame, finalCompressedTextFrame, compressed.size());
    frame.append(compressed);
    return frame;
}

}  // namespace

std::string deflatePayload(std::string_view payload, int windowBits, LoopScratch& scratch) {
    auto& compressor = compressorFor(windowBits, scratch);
    // Room for the worst case and the sync-flush marker.
    std::string compressed(compressor.upper_bound(payload.size()) + 16, '\0');
    zlib::z_params stream;
    stream.next_in = payload.data();
    stream.avail_in = payload.size();
    stream.next_out = compressed.data();
    stream.avail_out = compressed.size();
    boost::system::error_code ec;
    compressor.write(stream, zlib::Flush::sync, ec);
    // Input left over means the output ran full; fewer than 4 bytes out would make the subtraction
    // below wrap around.
    if (ec || stream.avail_in != 0 || stream.total_out < 4)
        throw std::logic_error("compressing a message failed: " + ec.message());
    compressed.resize(stream.total_out - 4);  // the empty block that ends a sync flush
    return compressed;
}

const std::string_view& compressedFrame(const OutgoingMessage& message, int windowBits,
                                        LoopScratch& scratch) {
    for (const auto& compressed : message.compressedFrames)
        if (compressed.windowBits == windowBits)
            return compressed.view;
    // Windows 15, 12 and 15 cost two compressions. The returned reference points into the
    // message's list, so it is valid only while the message lives.
    return message.addCompressed(windowBits, compress(message.payload(), windowBits, scratch));
}

}  // namespace vesk::detail
