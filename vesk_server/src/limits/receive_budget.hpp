#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "net.hpp"

namespace vesk::detail {

class MemoryGiveBack;
class ReceiveBudget;

// One connection's share of the receive budget, kept with the message it
// holds (in its frame reader): the bytes of its partial message and its
// places in the budget's lists. Gives everything back when it goes.
class ReceiveHold {
public:
    // Why the budget lets go of a holder.
    enum class Verdict {
        stalled,      // no new byte for the stall deadline
        tooSlow,      // less than the minimum pace while others wait
        heldTooLong,  // the slowest holder while the first in line has waited too long
    };
    // What the budget tells the connection, later and of its own accord
    // (room another freed, a sweep's verdict), while the connection waits.
    class Owner {
    public:
        // Room was set aside for this connection's next read: it may read on.
        virtual void roomGranted() = 0;
        // Its room goes to others: it is to be closed now.
        virtual void letGo(Verdict verdict) = 0;

    protected:
        ~Owner() = default;
    };

    ReceiveHold() = default;
    ReceiveHold(const ReceiveHold&) = delete;
    ReceiveHold& operator=(const ReceiveHold&) = delete;
    ~ReceiveHold();

    std::size_t bytes() const noexcept { return bytes_; }
    bool waiting() const noexcept { return waiting_; }
    // Room a grant set aside for the next read; taken by that read.
    std::size_t takeAllowance() noexcept { return std::exchange(allowance_, 0); }
    // Its message is whole (it is being checked): it brings nothing more,
    // and is never judged for that.
    void complete() noexcept { complete_ = true; }
    bool isComplete() const noexcept { return complete_; }
    // bytes new bytes of its message arrived.
    void progressed(std::size_t bytes) noexcept {
        lastProgress_ = std::chrono::steady_clock::now();
        paceBytes_ += bytes;
    }

private:
    friend class ReceiveBudget;

    // Its stall and pace are judged from now: it has just begun to hold, or
    // its wait for room (the relay's, not the peer's) is over.
    void restartClocks() noexcept {
        lastProgress_ = pacedFrom_ = std::chrono::steady_clock::now();
        paceBytes_ = 0;
    }

    ReceiveBudget* budget_ = nullptr;  // while listed
    Owner* owner_ = nullptr;
    ReceiveHold* older_ = nullptr;  // the holders, in the order they began to hold
    ReceiveHold* newer_ = nullptr;
    ReceiveHold* nextWaiting_ = nullptr;  // the waiting line, oldest holder first
    ReceiveHold* prevWaiting_ = nullptr;
    std::uint64_t age_ = 0;  // when it began to hold: lower is older
    std::size_t bytes_ = 0;
    std::size_t allowance_ = 0;
    std::size_t wanted_ = 0;
    std::size_t paceBytes_ = 0;  // brought in the pace interval under way
    std::chrono::steady_clock::time_point lastProgress_;
    std::chrono::steady_clock::time_point pacedFrom_;  // judged on intervals begun since
    std::chrono::steady_clock::time_point waitingSince_;
    bool waiting_ = false;
    bool complete_ = false;
};

// What one loop holds of messages still arriving, every connection together,
// against one bound: the send budget's counterpart.
//
// Counted: each partial message's buffer (a compressed one's included),
// grown only with room set aside before the read that fills it, so the
// total never passes the bound. One message's cap of the bound is kept for
// inflating, which takes one message at a time per loop and frees it once
// handled. Of the rest, the oldest holder may always grow to the cap, and
// the others only while that stays so: whoever is oldest can always finish,
// so holders never wait on each other in a circle.
//
// A connection that finds no room stops reading (TCP holds its sender back)
// and waits in line; the line is served oldest holder first, so a message
// under way is never put behind messages begun after it. A connection
// between messages reads on meanwhile, frame by frame, so that small
// messages (handled where they land) pass.
//
// Holders cannot keep the line waiting for ever. After each pace interval
// (a fifteenth of the stall deadline: 2 s) in which anyone waited, every
// holder that held part of a message all through it and brought less than
// minPaceBytesPerSecond is let go, waiting for more room or not; one that
// brings no new byte for a sixth of the deadline while others wait is let
// go too. Should the first in line still wait for a third of the deadline
// (10 s), the holder that brought the least in the interval under way is
// let go, one per sweep, until it is served. Without anyone waiting, only a
// holder that brings nothing for the whole stall deadline is let go.
class ReceiveBudget {
public:
    static constexpr std::size_t defaultBudgetBytes = std::size_t(256) << 20;
    static constexpr std::size_t defaultMessageBytes = std::size_t(64) << 20;
    static constexpr std::chrono::milliseconds defaultStallDeadline{30'000};
    // The pace a holder keeps while others wait: a 64 MiB message at this
    // pace takes 17 minutes; any device on a shop's network sends far faster.
    static constexpr std::size_t minPaceBytesPerSecond = std::size_t(64) << 10;

    ReceiveBudget(asio::io_context& loop, MemoryGiveBack& giveBack);
    ~ReceiveBudget();

    void setBudget(std::size_t bytes) noexcept;
    std::size_t budget() const noexcept { return budget_; }
    // The largest message a connection may receive: the share kept for one.
    void setMessageCap(std::size_t bytes) noexcept;
    std::size_t messageCap() const noexcept { return messageCap_; }
    // Sets the pace too: intervals of a fifteenth of it (2 s of 30 s), and
    // the first in line served within a third of it (10 s).
    void setStallDeadline(std::chrono::milliseconds deadline) noexcept { stall_ = deadline; }
    std::size_t heldBytes() const noexcept { return held_; }

    // Sets aside room for up to want bytes of a read into hold's message
    // (null: a connection that holds nothing yet); returns what it set
    // aside, 0 when the connection must wait.
    std::size_t reserve(const ReceiveHold* hold, std::size_t want) noexcept;
    // Gives back room set aside and not used.
    void unreserve(std::size_t bytes) noexcept;
    // hold's message grows by need bytes out of allowance, and by up to
    // extra more when there is room; returns the growth.
    std::size_t grow(ReceiveHold& hold, ReceiveHold::Owner& owner, std::size_t& allowance,
                     std::size_t need, std::size_t extra) noexcept;
    // hold waits in line for want bytes; owner.roomGranted() follows once
    // they are set aside.
    void wait(ReceiveHold& hold, ReceiveHold::Owner& owner, std::size_t want);
    // The loop is shutting down: nothing more is granted or swept.
    void shutdown() noexcept;

private:
    friend class ReceiveHold;

    std::size_t room(const ReceiveHold* hold) const noexcept;
    bool aheadOfLine(const ReceiveHold* hold) const noexcept;
    void list(ReceiveHold& hold, ReceiveHold::Owner& owner);
    void forget(ReceiveHold& hold) noexcept;
    void grantWaiting() noexcept;
    bool grantLater() noexcept;
    void armSweep() noexcept;
    void sweep() noexcept;
    void judgePace(std::chrono::steady_clock::time_point now) noexcept;
    void serveFirstInLine(std::chrono::steady_clock::time_point now) noexcept;

    asio::io_context& loop_;
    MemoryGiveBack& giveBack_;
    std::size_t budget_ = defaultBudgetBytes;
    std::size_t messageCap_ = defaultMessageBytes;
    std::chrono::milliseconds stall_ = defaultStallDeadline;
    std::size_t held_ = 0;  // holders' bytes and room set aside
    std::uint64_t ages_ = 0;
    bool waitedInInterval_ = false;
    std::size_t grantedInTurn_ = 0;  // since the last grant put off to a later turn
    bool grantPosted_ = false;
    std::chrono::steady_clock::time_point paceFrom_ = std::chrono::steady_clock::now();
    ReceiveHold* oldest_ = nullptr;
    ReceiveHold* newest_ = nullptr;
    ReceiveHold* firstWaiting_ = nullptr;
    ReceiveHold* lastWaiting_ = nullptr;
    bool stopped_ = false;
    std::unique_ptr<asio::steady_timer> sweep_;  // while anyone holds
};

// The room one read may fill: set aside before it, drawn on as the message
// grows, and what is left given back at the end.
class ReceiveRoom {
public:
    // Unbounded: for a reader on its own.
    ReceiveRoom() = default;
    ReceiveRoom(ReceiveBudget& budget, ReceiveHold::Owner& owner, std::size_t allowance) noexcept
        : budget_(&budget), owner_(&owner), allowance_(allowance) {}
    ReceiveRoom(const ReceiveRoom&) = delete;
    ~ReceiveRoom() {
        if (budget_)
            budget_->unreserve(allowance_);
    }

    // hold's message grows by need bytes, and by up to extra more.
    std::size_t grow(ReceiveHold& hold, std::size_t need, std::size_t extra) noexcept {
        if (!budget_)
            return need + extra;
        return budget_->grow(hold, *owner_, allowance_, need, extra);
    }

private:
    ReceiveBudget* budget_ = nullptr;
    ReceiveHold::Owner* owner_ = nullptr;
    std::size_t allowance_ = 0;
};

}  // namespace vesk::detail
