#pragma once

#include <cstddef>
#include <functional>

namespace vesk::detail {

class MemoryGiveBack;

// What one loop holds for its peers and has not yet written, against a
// budget: every outgoing message counted once, however many recipients
// share it, with its compressed forms, the control frames and what TLS has
// sealed.
//
// Each connection caps its own backlog; this caps them all together. Over
// it, the loop's turn flush lets go of the connections furthest behind
// until the rest fit (TurnFlush::shedIfOver).
//
// What it frees is reported to the loop's MemoryGiveBack, so that a burst
// (a flood, a stalled peer with a full backlog) leaves no lasting mark on
// the relay's size.
class SendBudget {
public:
    static constexpr std::size_t defaultBudgetBytes = std::size_t(256) << 20;

    // wakeWhenOver: makes sure the loop's turn flush runs at the end of this
    // turn. The budget wakes it itself: whoever holds bytes (a frame being
    // made for a broadcast) knows nothing of the loop.
    SendBudget(MemoryGiveBack& giveBack, std::function<void()> wakeWhenOver)
        : giveBack_(giveBack), wakeWhenOver_(std::move(wakeWhenOver)) {}

    void setBudget(std::size_t bytes) noexcept { budget_ = bytes; }
    std::size_t budget() const noexcept { return budget_; }
    std::size_t heldBytes() const noexcept { return held_; }
    // More is held than the budget allows, and the loop still cuts off.
    bool isOver() const noexcept { return held_ > budget_ && !stopped_; }

    void hold(std::size_t bytes) noexcept;
    void release(std::size_t bytes) noexcept;

    // The loop is shutting down: no cut-off from now on.
    void shutdown() noexcept { stopped_ = true; }

private:
    MemoryGiveBack& giveBack_;
    std::function<void()> wakeWhenOver_;
    std::size_t budget_ = defaultBudgetBytes;
    std::size_t held_ = 0;
    bool stopped_ = false;
};

}  // namespace vesk::detail
