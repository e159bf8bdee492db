#include "limits/receive_budget.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "memory/memory_give_back.hpp"

namespace vesk::detail {
namespace {

// While others wait in line for room, a holder that brings nothing new keeps
// them waiting: it is given this fraction of the deadline (5 of 30 s).
constexpr int pressuredShare = 6;
// The pace is judged over intervals of this fraction of the deadline (2 s),
// and holders are looked at four times per interval.
constexpr int paceShare = 15;
constexpr int sweepsPerInterval = 4;
// The first in line waits at most this fraction of the deadline (10 s)
// before the slowest holder makes room for it.
constexpr int lineShare = 3;
// Room handed out in one go at most: each grant is a read of up to 256 KiB
// in the same turn, and the rest of the loop waits for them all. The rest
// of the line is served after the loop has looked at everyone else.
constexpr std::size_t grantedBytesPerTurn = std::size_t(16) << 20;

// Holds part of a message and could bring more now: not one that waits for
// room, nor one whose message is whole.
bool judged(const ReceiveHold& hold) noexcept {
    return !hold.waiting() && hold.bytes() > 0 && !hold.isComplete();
}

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

// Older than all in line: it would be served before them anyway.
bool ReceiveBudget::aheadOfLine(const ReceiveHold* hold) const noexcept {
    return !firstWaiting_ || (hold && hold->budget_ && hold->age_ < firstWaiting_->age_);
}

std::size_t ReceiveBudget::reserve(const ReceiveHold* hold, std::size_t want) noexcept {
    // Those in line come first, unless this holder began before them.
    if (stopped_ || !aheadOfLine(hold))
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
    waitedInInterval_ = true;
    hold.wanted_ = std::max<std::size_t>(want, 1);
    hold.waitingSince_ = std::chrono::steady_clock::now();
    // Its place by age: most who wait are newer than the whole line.
    ReceiveHold* before = lastWaiting_;
    while (before && before->age_ > hold.age_) before = before->prevWaiting_;
    hold.prevWaiting_ = before;
    hold.nextWaiting_ = before ? before->nextWaiting_ : firstWaiting_;
    (hold.nextWaiting_ ? hold.nextWaiting_->prevWaiting_ : lastWaiting_) = &hold;
    (before ? before->nextWaiting_ : firstWaiting_) = &hold;
    grantWaiting();
}

void ReceiveBudget::list(ReceiveHold& hold, ReceiveHold::Owner& owner) {
    hold.budget_ = this;
    hold.owner_ = &owner;
    hold.age_ = ++ages_;
    hold.older_ = newest_;
    hold.newer_ = nullptr;
    (newest_ ? newest_->newer_ : oldest_) = &hold;
    newest_ = &hold;
    hold.restartClocks();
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

// Oldest holder first: the first in line takes what room there is (up to
// what it asked for); the next waits until the first has had its turn.
void ReceiveBudget::grantWaiting() noexcept {
    while (firstWaiting_ && !stopped_) {
        ReceiveHold& first = *firstWaiting_;
        const std::size_t granted = std::min(first.wanted_, room(&first));
        if (granted == 0)
            return;
        if (grantedInTurn_ >= grantedBytesPerTurn && grantLater())
            return;
        grantedInTurn_ += granted;
        firstWaiting_ = first.nextWaiting_;
        (firstWaiting_ ? firstWaiting_->prevWaiting_ : lastWaiting_) = nullptr;
        first.waiting_ = false;
        held_ += granted;
        first.allowance_ += granted;
        // The wait was ours, not the peer's: its clocks start again.
        first.restartClocks();
        first.owner_->roomGranted();
    }
}

// Returns false when it cannot (out of memory): then granting goes on now.
bool ReceiveBudget::grantLater() noexcept {
    if (grantPosted_)
        return true;
    try {
        asio::post(loop_, [this] {
            grantPosted_ = false;
            grantedInTurn_ = 0;
            grantWaiting();
        });
    } catch (...) {
        return false;
    }
    grantPosted_ = true;
    return true;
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
            loop_, std::max<std::chrono::milliseconds>(stall_ / (paceShare * sweepsPerInterval),
                                                       std::chrono::milliseconds(5)));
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
        ReceiveHold* next = hold->newer_;  // one let go leaves the list
        if (judged(*hold) && now - hold->lastProgress_ >= deadline)
            hold->owner_->letGo(ReceiveHold::Verdict::stalled);
        hold = next;
    }
    if (now - paceFrom_ >= stall_ / paceShare)
        judgePace(now);
    serveFirstInLine(now);
    grantWaiting();
    if (oldest_)
        armSweep();
}

// The interval that just ended: if anyone waited in it, every holder that
// held part of a message all through it and brought less than the pace is
// let go, waiting for more room or not: holders that each wait for more
// would otherwise keep each other, and the line, waiting. The newest of
// those waiting is spared, for it waits behind all the others; the oldest
// go first, so that those in line behind them may be served before their
// own turn comes. Then a new interval begins for everyone.
void ReceiveBudget::judgePace(std::chrono::steady_clock::time_point now) noexcept {
    const bool anyoneWaited = waitedInInterval_ || firstWaiting_;
    waitedInInterval_ = firstWaiting_ != nullptr;
    const auto interval = std::chrono::duration<double>(now - paceFrom_).count();
    const auto least = static_cast<std::size_t>(double(minPaceBytesPerSecond) * interval);
    const ReceiveHold* spared = newest_;
    while (spared && !(spared->waiting_ && spared->bytes_ > 0)) spared = spared->older_;
    for (ReceiveHold* hold = oldest_; hold;) {
        ReceiveHold* next = hold->newer_;  // one let go leaves the list
        if (anyoneWaited && hold != spared && hold->bytes_ > 0 && !hold->complete_ &&
            hold->pacedFrom_ <= paceFrom_ && hold->paceBytes_ < least) {
            hold->owner_->letGo(ReceiveHold::Verdict::tooSlow);
        } else {
            hold->paceBytes_ = 0;
        }
        hold = next;
    }
    paceFrom_ = now;
}

// Room held by holders that all keep the pace can still keep the first in
// line waiting: past its bound, the slowest of those that hold room and are
// not waiting themselves, in the interval under way (the one holding the
// most, among equals), makes room for it.
void ReceiveBudget::serveFirstInLine(std::chrono::steady_clock::time_point now) noexcept {
    if (!firstWaiting_ || now - firstWaiting_->waitingSince_ < stall_ / lineShare)
        return;
    ReceiveHold* slowest = nullptr;
    for (ReceiveHold* hold = oldest_; hold; hold = hold->newer_) {
        if (!judged(*hold))
            continue;
        if (!slowest || hold->paceBytes_ < slowest->paceBytes_ ||
            (hold->paceBytes_ == slowest->paceBytes_ && hold->bytes_ > slowest->bytes_))
            slowest = hold;
    }
    if (slowest)
        slowest->owner_->letGo(ReceiveHold::Verdict::heldTooLong);
}

}  // namespace vesk::detail
