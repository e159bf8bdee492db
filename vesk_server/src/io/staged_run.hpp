#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace vesk::detail {

// The whole pieces that a flush last copied into the loop's staging buffer,
// and where they lie. A broadcast queues the same frames to every recipient,
// so the next connection whose queue starts with the same pieces writes
// those staged bytes again rather than copying them once more.
//
// Pieces are known by address alone. That is sound because a run is only
// remembered while the loop flushes every connection, and no piece is made
// or queued during that flush: an address seen then cannot come back as
// another piece before the run is forgotten at its end.
class StagedRun {
public:
    using Piece = std::shared_ptr<const std::string_view>;
    static constexpr std::size_t maxPieces = 512;

    // Runs are remembered only between begin and end.
    void begin() noexcept {
        remembering_ = true;
        count_ = 0;
    }
    void end() noexcept {
        remembering_ = false;
        count_ = 0;
    }
    // The staging buffer is to be written over.
    void forget() noexcept { count_ = 0; }

    // pieces were copied, whole and in order, to bytes at `at`.
    void remember(std::span<const Piece> pieces, const char* at, std::size_t bytes) noexcept {
        count_ = 0;
        if (!remembering_ || pieces.size() > maxPieces)
            return;
        for (const Piece& piece : pieces) pieces_[count_++] = piece.get();
        at_ = at;
        bytes_ = bytes;
    }

    // How many of queue's first pieces are staged already (all of the run, or none).
    std::size_t heads(std::span<const Piece> queue) const noexcept {
        if (count_ == 0 || queue.size() < count_)
            return 0;
        for (std::size_t i = 0; i < count_; ++i)
            if (queue[i].get() != pieces_[i])
                return 0;
        return count_;
    }
    const char* at() const noexcept { return at_; }
    std::size_t bytes() const noexcept { return count_ > 0 ? bytes_ : 0; }

private:
    std::array<const std::string_view*, maxPieces> pieces_{};
    std::size_t count_ = 0;
    const char* at_ = nullptr;
    std::size_t bytes_ = 0;
    bool remembering_ = false;
};

}  // namespace vesk::detail
