#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "io/staged_run.hpp"
#include "limits/send_budget.hpp"
#include "memory/loop_scratch.hpp"

namespace vesk::detail {

class CorkedSocket;

// What one loop's sockets share for writing, lent to each of them: the send
// budget they count against, the scratch their writes are gathered and
// sealed in, the run staged for a broadcast, and two lists, the sockets due
// in this turn's flush and the sockets that hold a queue (those the budget
// may cut). It knows the sockets by address only; TurnFlush, above them,
// takes the lists and writes.
class WriteShare {
public:
    // flushSoon: makes sure the loop's turn flush runs at the end of this
    // turn; the share knows the loop by this function alone.
    WriteShare(SendBudget& sendBudget, LoopScratch& loopScratch, std::function<void()> flushSoon)
        : budget(sendBudget), scratch(loopScratch), flushSoon_(std::move(flushSoon)) {}
    WriteShare(const WriteShare&) = delete;
    WriteShare& operator=(const WriteShare&) = delete;

    SendBudget& budget;
    LoopScratch& scratch;
    StagedRun stagedRun;

    // socket has something to write: it is flushed at the end of this turn.
    void due(CorkedSocket& socket) {
        const bool first = due_.empty();  // else the flush is asked for already
        due_.push_back(&socket);
        if (first)
            flushSoon_();
    }
    // socket is going away while due.
    void notDue(CorkedSocket& socket) noexcept {
        due_.erase(std::remove(due_.begin(), due_.end(), &socket), due_.end());
    }
    std::vector<CorkedSocket*> takeDue() noexcept { return std::exchange(due_, {}); }

    // Lists a socket that now holds a queue; returns its place in the list.
    std::uint32_t track(CorkedSocket& socket) {
        queued_.push_back(&socket);
        return static_cast<std::uint32_t>(queued_.size() - 1);
    }
    // Unlists the socket at place; returns the one moved into that place (to
    // be told), or null. O(1), so that a broadcast to thousands stays cheap.
    CorkedSocket* untrack(std::uint32_t place) noexcept {
        CorkedSocket* moved = queued_.back();
        queued_[place] = moved;
        queued_.pop_back();
        // A burst leaves no list sized for it behind.
        if (queued_.empty() && queued_.capacity() > keptQueuedPlaces)
            std::vector<CorkedSocket*>().swap(queued_);
        return place < queued_.size() ? moved : nullptr;
    }
    const std::vector<CorkedSocket*>& queued() const noexcept { return queued_; }

private:
    // Places in the list of sockets with a queue kept while it is empty.
    static constexpr std::size_t keptQueuedPlaces = 256;

    std::function<void()> flushSoon_;
    std::vector<CorkedSocket*> due_;
    std::vector<CorkedSocket*> queued_;
};

}  // namespace vesk::detail
