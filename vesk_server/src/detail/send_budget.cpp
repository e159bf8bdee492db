#include "detail/send_budget.hpp"

#include <algorithm>

#include "detail/corked_socket.hpp"
#include "detail/memory_give_back.hpp"

namespace vesk::detail {
namespace {

// Places in the list of sockets with a queue kept while it is empty.
constexpr std::size_t keptQueuedPlaces = 256;

}  // namespace

SendBudget::~SendBudget() = default;

void SendBudget::hold(std::size_t bytes) noexcept {
    held_ += bytes;
    if (held_ > budget_ && !stopped_)
        wakeWhenOver_();
}

void SendBudget::release(std::size_t bytes) noexcept {
    held_ -= std::min(bytes, held_);
    giveBack_.released(bytes);
}

void SendBudget::track(CorkedSocket& socket) {
    socket.queuedAt_ = queued_.size();
    queued_.push_back(&socket);
}

void SendBudget::untrack(CorkedSocket& socket) noexcept {
    CorkedSocket* last = queued_.back();
    queued_[socket.queuedAt_] = last;
    last->queuedAt_ = socket.queuedAt_;
    queued_.pop_back();
    // A burst (a broadcast to thousands) leaves no list sized for it behind.
    if (queued_.empty() && queued_.capacity() > keptQueuedPlaces)
        std::vector<CorkedSocket*>().swap(queued_);
}

// One connection at a time, the one that holds the most among those that
// may go: an open one with something waiting behind the frame on the wire is
// closed with 1008 (it keeps that frame until its close goes out); one that
// is closing already, and still holds too much, is dropped at once.
void SendBudget::shedIfOver() {
    // Each connection is let go of at most twice (closed, then dropped); the
    // bound keeps a connection that cannot be let go from holding the loop.
    for (std::size_t round = 0, rounds = 2 * queued_.size();
         held_ > budget_ && !stopped_ && round < rounds; ++round) {
        CorkedSocket* furthest = nullptr;
        for (CorkedSocket* socket : queued_) {
            if (!socket->isClosing() && socket->waitingBytes() == 0)
                continue;  // a reader with nothing waiting is never cut
            if (!furthest || socket->backlogBytes() > furthest->backlogBytes())
                furthest = socket;
        }
        if (!furthest)
            return;
        furthest->letGo();
    }
}

void SendBudget::shutdown() noexcept {
    stopped_ = true;
}

}  // namespace vesk::detail
