#include "detail/send_budget.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

#include "detail/corked_socket.hpp"
#include "detail/heap_release.hpp"

namespace vesk::detail {
namespace {

// Memory is given back once this much has been released...
constexpr std::size_t giveBackAfterBytes = std::size_t(16) << 20;
// ...this long after the release that crossed the mark, so that one burst
// of closes costs one pass over the heap.
constexpr auto giveBackDelay = std::chrono::milliseconds(500);

}  // namespace

SendBudget::~SendBudget() = default;

void SendBudget::hold(std::size_t bytes) noexcept {
    held_ += bytes;
    if (held_ > budget_ && !stopped_ && !std::exchange(shedPosted_, true))
        asio::post(loop_, [this] { shed(); });
}

void SendBudget::release(std::size_t bytes) noexcept {
    held_ -= std::min(bytes, held_);
    releasedSinceGiveBack_ += bytes;
    if (releasedSinceGiveBack_ >= giveBackAfterBytes)
        scheduleGiveBack();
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
}

// Runs after the turn that went over, when every recipient of its messages
// has them queued: the largest backlogs are cut first. A cut connection
// still holds what is half on the wire until its socket closes, so that
// part is not counted as coming back.
void SendBudget::shed() {
    shedPosted_ = false;
    if (held_ <= budget_)
        return;
    std::vector<CorkedSocket*> furthestBehind = queued_;
    std::sort(furthestBehind.begin(), furthestBehind.end(),
              [](const CorkedSocket* a, const CorkedSocket* b) {
                  return a->backlogBytes() > b->backlogBytes();
              });
    std::size_t stayingHeld = 0;
    for (CorkedSocket* socket : furthestBehind) {
        if (held_ <= budget_ + stayingHeld)
            break;
        socket->owner_.cutOff();
        stayingHeld += socket->backlogBytes();
    }
}

void SendBudget::shutdown() noexcept {
    stopped_ = true;
    giveBack_.reset();
}

void SendBudget::scheduleGiveBack() noexcept {
    if (giveBack_ || stopped_)
        return;
    try {
        giveBack_ = std::make_unique<asio::steady_timer>(loop_, giveBackDelay);
        giveBack_->async_wait([this](boost::system::error_code ec) {
            if (ec)
                return;
            giveBack_.reset();
            releasedSinceGiveBack_ = 0;
            giveFreedMemoryBack();
        });
    } catch (...) {
        // Out of memory for a timer: the memory comes back with the next release.
        giveBack_.reset();
    }
}

}  // namespace vesk::detail
