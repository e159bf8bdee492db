#include "loop/log_backlog.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace vesk::detail {
namespace {

// Lines this long are not copied into the batch; a batch this long is written.
constexpr std::size_t batchBytes = 64u << 10;

}  // namespace

void LogBacklog::add(std::string_view line, std::shared_ptr<const void> owner) {
    if (line.size() < batchBytes) {
        batch_.append(line).push_back('\n');
        return;
    }
    // One that nothing keeps alive, with nothing before it, goes out now: at
    // most a message checked on the loop (4 MiB), which is no slower to
    // write than to copy.
    if (!owner && pieces_.empty()) {
        write(SIZE_MAX);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        return;
    }
    if (!batch_.empty())
        pieces_.push_back({nullptr, std::exchange(batch_, {}), {}});
    if (owner)
        pieces_.push_back({std::move(owner), {}, line});
    else
        pieces_.push_back({nullptr, std::string(line), {}});
    batch_.push_back('\n');
}

bool LogBacklog::due() const noexcept {
    return pieces_.empty() && batch_.size() >= batchBytes;
}

bool LogBacklog::write(std::size_t limit) {
    while (!pieces_.empty() && limit > 0) {
        Piece& piece = pieces_.front();
        if (piece.text.empty())
            piece.text = piece.copy;
        const std::size_t size = std::min(limit, piece.text.size());
        std::fwrite(piece.text.data(), 1, size, stderr);
        piece.text.remove_prefix(size);
        limit -= size;
        if (piece.text.empty())
            pieces_.pop_front();
    }
    if (pieces_.empty() && !batch_.empty() && limit > 0) {
        std::fwrite(batch_.data(), 1, batch_.size(), stderr);
        batch_.clear();
    }
    std::fflush(stderr);
    return !pieces_.empty() || !batch_.empty();
}

}  // namespace vesk::detail
