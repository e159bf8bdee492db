#include "memory/memory_give_back.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "memory/heap_release.hpp"

namespace vesk::detail {
namespace {

// Memory is given back once this much has been released...
constexpr std::size_t giveBackAfterBytes = std::size_t(16) << 20;
// ...this long after the release that crossed the mark, so that one burst
// of closes costs one pass over the heap.
constexpr auto giveBackDelay = std::chrono::milliseconds(500);

}  // namespace

MemoryGiveBack::~MemoryGiveBack() = default;

void MemoryGiveBack::released(std::size_t bytes) noexcept {
    releasedSinceGiveBack_ += bytes;
    if (releasedSinceGiveBack_ >= giveBackAfterBytes)
        schedule();
}

void MemoryGiveBack::shutdown() noexcept {
    stopped_ = true;
    timer_.reset();
}

void MemoryGiveBack::schedule() noexcept {
    if (timer_ || stopped_)
        return;
    try {
        timer_ = std::make_unique<asio::steady_timer>(loop_, giveBackDelay);
        timer_->async_wait([this](boost::system::error_code ec) {
            if (ec)
                return;
            timer_.reset();
            releasedSinceGiveBack_ = 0;
            giveFreedMemoryBack();
        });
    } catch (...) {
        // Out of memory for a timer: the memory comes back with the next release.
        timer_.reset();
    }
}

}  // namespace vesk::detail
