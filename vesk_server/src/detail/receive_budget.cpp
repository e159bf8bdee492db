#include "detail/receive_budget.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "detail/memory_give_back.hpp"

namespace vesk::detail {
namespace {

// Stalled holders are looked for this many times per deadline.
constexpr int sweepsPerDeadline = 4;
// While others wait in line for room, a holder that brings nothing new keeps
// them waiting: it is given this fraction of the deadline (5 of 30 s).
constexpr int pressuredShare = 6;

}  // namespace

ReceiveHold::~ReceiveHold() {
    if (budget_)
        budget_->forget(*this);
}

ReceiveBudget::ReceiveBudget(asio::io_context& loop, MemoryGiveBack& giveBack)
    : loop_(loop), giveBack_(giveBack) {}

ReceiveBudget::~ReceiveBudget() {
    shutdown();
}

void ReceiveBudget::setBudget(std::size_t bytes) noexcept {
    budget_ = bytes;
    grantWaiting();
}

void ReceiveBudget::setMessageCap(std::size_t bytes) noexcept {
    messageCap_ = bytes;
    grantWaiting();
}

// Of the bound, one message's cap is kept for inflating. The oldest holder
// may take all the rest; anyone else only what leaves the oldest room to
// grow to the cap.
std::size_t ReceiveBudget::room(const ReceiveHold* hold) const noexcept {
    const std::size_t forHolders = budget_ > messageCap_ ? budget_ - messageCap_ : 0;
    if (!oldest_ || oldest_ == hold)
        return forHolders > held_ ? forHolders - held_ : 0;
    const std::size_t others = held_ - oldest_->bytes_;
    return forHolders > others + messageCap_ ? forHolders - others - messageCap_ : 0;
}

std::size_t ReceiveBudget::reserve(const ReceiveHold* hold, std::size_t want) noexcept {
    // Those in line come first; the oldest holder never waits.
    if (stopped_ || (firstWaiting_ && hold != oldest_))
        return 0;
    const std::size_t granted = std::min(want, room(hold));
    held_ += granted;
    return granted;
}

void ReceiveBudget::unreserve(std::size_t bytes) noexcept {
    if (bytes == 0)
        return;
    held_ -= std::min(bytes, held_);
    grantWaiting();
}

std::size_t ReceiveBudget::grow(ReceiveHold& hold, ReceiveHold::Owner& owner,
                                std::size_t& allowance, std::size_t need,
                                std::size_t extra) noexcept {
    if (!hold.budget_)
        list(hold, owner);
    // need is never more than the read brings, and the read was given room
    // for all of it; should it be more, it is taken all the same.
    const std::size_t fromAllowance = std::min(need, allowance);
    allowance -= fromAllowance;
    held_ += need - fromAllowance;
    extra = firstWaiting_ ? 0 : std::min(extra, room(&hold));
    held_ += extra;
    hold.bytes_ += need + extra;
    return need + extra;
}

void ReceiveBudget::wait(ReceiveHold& hold, ReceiveHold::Owner& owner, std::size_t want) {
    if (!hold.budget_)
        list(hold, owner);
    if (hold.waiting_)
        return;
    hold.waiting_ = true;
    hold.wanted_ = std::max<std::size_t>(want, 1);
    hold.prevWaiting_ = lastWaiting_;
    hold.nextWaiting_ = nullptr;
    (lastWaiting_ ? lastWaiting_->nextWaiting_ : firstWaiting_) = &hold;
    lastWaiting_ = &hold;
    grantWaiting();
}

void ReceiveBudget::list(ReceiveHold& hold, ReceiveHold::Owner& owner) {
    hold.budget_ = this;
    hold.owner_ = &owner;
    hold.older_ = newest_;
    hold.newer_ = nullptr;
    (newest_ ? newest_->newer_ : oldest_) = &hold;
    newest_ = &hold;
    hold.progressed();
    armSweep();
}

void ReceiveBudget::forget(ReceiveHold& hold) noexcept {
    (hold.older_ ? hold.older_->newer_ : oldest_) = hold.newer_;
    (hold.newer_ ? hold.newer_->older_ : newest_) = hold.older_;
    if (hold.waiting_) {
        (hold.prevWaiting_ ? hold.prevWaiting_->nextWaiting_ : firstWaiting_) = hold.nextWaiting_;
        (hold.nextWaiting_ ? hold.nextWaiting_->prevWaiting_ : lastWaiting_) = hold.prevWaiting_;
    }
    held_ -= std::min(held_, hold.bytes_ + hold.allowance_);
    giveBack_.released(hold.bytes_);
    hold.budget_ = nullptr;
    hold.bytes_ = hold.allowance_ = 0;
    hold.waiting_ = false;
    grantWaiting();
}

// First come, first served: the first in line takes what room there is (up
// to what it asked for); the next waits until the first has had its turn.
void ReceiveBudget::grantWaiting() noexcept {
    // The oldest holder can always be given room: should it wait behind
    // others that cannot (it became the oldest while in line), it goes first.
    if (oldest_ && oldest_->waiting_ && firstWaiting_ != oldest_) {
        ReceiveHold& oldest = *oldest_;
        oldest.prevWaiting_->nextWaiting_ = oldest.nextWaiting_;
        (oldest.nextWaiting_ ? oldest.nextWaiting_->prevWaiting_ : lastWaiting_) =
            oldest.prevWaiting_;
        oldest.prevWaiting_ = nullptr;
        oldest.nextWaiting_ = firstWaiting_;
        firstWaiting_->prevWaiting_ = &oldest;
        firstWaiting_ = &oldest;
    }
    while (firstWaiting_ && !stopped_) {
        ReceiveHold& first = *firstWaiting_;
        const std::size_t granted = std::min(first.wanted_, room(&first));
        if (granted == 0)
            return;
        firstWaiting_ = first.nextWaiting_;
        (firstWaiting_ ? firstWaiting_->prevWaiting_ : lastWaiting_) = nullptr;
        first.waiting_ = false;
        held_ += granted;
        first.allowance_ += granted;
        first.progressed();  // the wait was ours, not the peer's
        first.owner_->roomGranted();
    }
}

void ReceiveBudget::shutdown() noexcept {
    stopped_ = true;
    sweep_.reset();
    // Connections destroyed after this find nothing to give back to.
    for (ReceiveHold* hold = oldest_; hold; hold = hold->newer_) hold->budget_ = nullptr;
    oldest_ = newest_ = firstWaiting_ = lastWaiting_ = nullptr;
}

void ReceiveBudget::armSweep() noexcept {
    if (sweep_ || stopped_)
        return;
    try {
        sweep_ = std::make_unique<asio::steady_timer>(
            loop_,
            std::max<std::chrono::milliseconds>(stall_ / (sweepsPerDeadline * pressuredShare),
                                                std::chrono::milliseconds(10)));
        sweep_->async_wait([this](boost::system::error_code ec) {
            if (ec)
                return;
            sweep_.reset();
            sweep();
        });
    } catch (...) {
        // Out of memory for a timer: the next holder arms it.
        sweep_.reset();
    }
}

void ReceiveBudget::sweep() noexcept {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = firstWaiting_ ? stall_ / pressuredShare : stall_;
    for (ReceiveHold* hold = oldest_; hold;) {
        ReceiveHold* next = hold->newer_;  // a stalled one leaves the list
        if (!hold->waiting_ && hold->bytes_ > 0 && now - hold->lastProgress_ >= deadline)
            hold->owner_->stalled();
        hold = next;
    }
    grantWaiting();
    if (oldest_)
        armSweep();
}

}  // namespace vesk::detail
