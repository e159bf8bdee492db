#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "detail/net.hpp"

namespace vesk::detail {

class CorkedSocket;
class MemoryGiveBack;

// What one loop holds for its peers and has not yet written, against a
// budget: every outgoing message counted once, however many recipients
// share it, with its compressed forms and the control frames.
//
// Each connection caps its own backlog; this caps them all together. When a
// turn of the loop, its writes done, leaves more held than the budget allows,
// the connections that hold the most are let go first, until the rest fit
// (CorkedSocket::letGo: an open one is closed with 1008, one already closing
// is dropped at once).
// A connection with nothing waiting behind the frame on the wire (a reader,
// however large the message it is taking) is never let go.
//
// What it frees is reported to the loop's MemoryGiveBack, so that a burst
// (a flood, a stalled peer with a full backlog) leaves no lasting mark on
// the relay's size.
class SendBudget {
public:
    static constexpr std::size_t defaultBudgetBytes = std::size_t(256) << 20;

    // wakeWhenOver: makes sure that shedIfOver runs at the end of this turn.
    SendBudget(MemoryGiveBack& giveBack, std::function<void()> wakeWhenOver)
        : giveBack_(giveBack), wakeWhenOver_(std::move(wakeWhenOver)) {}
    ~SendBudget();

    void setBudget(std::size_t bytes) noexcept { budget_ = bytes; }
    std::size_t budget() const noexcept { return budget_; }
    std::size_t heldBytes() const noexcept { return held_; }

    void hold(std::size_t bytes) noexcept;
    void release(std::size_t bytes) noexcept;

    // Called at the end of each flush; see above.
    void shedIfOver();
    // The loop is shutting down: no cut-off from now on.
    void shutdown() noexcept;

    // The sockets that have something queued, the candidates for a cut-off.
    void track(CorkedSocket& socket);
    void untrack(CorkedSocket& socket) noexcept;

private:
    MemoryGiveBack& giveBack_;
    std::function<void()> wakeWhenOver_;
    std::size_t budget_ = defaultBudgetBytes;
    std::size_t held_ = 0;
    bool stopped_ = false;
    std::vector<CorkedSocket*> queued_;
};

}  // namespace vesk::detail
