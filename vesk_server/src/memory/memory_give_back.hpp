#pragma once

#include <cstddef>
#include <memory>

#include "net.hpp"

namespace vesk::detail {

// Gives freed memory back to the system a moment after large releases, so
// that a burst (a flood, a stalled peer's backlog, a huge message coming in
// or inflated) leaves no lasting mark on the relay's size. One per loop; the
// send and receive budgets both report what they free here.
class MemoryGiveBack {
public:
    explicit MemoryGiveBack(asio::io_context& loop) : loop_(loop) {}
    ~MemoryGiveBack();

    // bytes were freed; once enough have been, the allocator's free memory
    // goes back to the system shortly after.
    void released(std::size_t bytes) noexcept;
    // The loop is shutting down: no timer from now on.
    void shutdown() noexcept;

private:
    void schedule() noexcept;

    asio::io_context& loop_;
    std::size_t releasedSinceGiveBack_ = 0;
    bool stopped_ = false;
    std::unique_ptr<asio::steady_timer> timer_;  // only while a give-back is due
};

}  // namespace vesk::detail
