// Any bytes as a client's stream of frames: the reader must never fail on
// its own account, and must give the same items however the stream is cut.
// The first byte chooses whether compression was agreed and the cut size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "memory/loop_scratch.hpp"
#include "ws/frame_reader.hpp"

namespace {

using Item = std::tuple<int, std::string, std::uint16_t>;

std::vector<Item> readAll(std::string bytes, std::size_t step, bool compression) {
    static const auto scratch = std::make_unique<vesk::detail::LoopScratch>();
    vesk::detail::FrameReader reader(1u << 20, compression);
    std::vector<Item> items;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        std::span<char> input(bytes.data() + at, std::min(step, bytes.size() - at));
        for (;;) {
            const auto item = reader.next(input, *scratch);
            using Kind = vesk::detail::PeerItem::Kind;
            if (item.kind == Kind::needMore)
                break;
            items.emplace_back(static_cast<int>(item.kind), std::string(item.payload), item.code);
            if (item.kind == Kind::failure)
                return items;
        }
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool compression = data[0] & 0x80;
    const std::size_t step = (data[0] & 0x7f) + 1;
    const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (readAll(stream, stream.size() + 1, compression) != readAll(stream, step, compression))
        __builtin_trap();
    return 0;
}
