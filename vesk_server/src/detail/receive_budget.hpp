#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "detail/net.hpp"

namespace vesk::detail {

class MemoryGiveBack;
class ReceiveBudget;

// One connection's share of the receive budget, kept with the message it
// holds (in its frame reader): the bytes of its partial message and its
// places in the budget's lists. Gives everything back when it goes.
class ReceiveHold {
public:
    // What the budget tells the connection.
    class Owner {
    public:
        // Room was set aside for this connection's next read: it may read on.
        virtual void roomGranted() = 0;
        // It has held part of a message without a new byte for the deadline.
        virtual void stalled() = 0;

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
    // New bytes of its message arrived.
    void progressed() noexcept { lastProgress_ = std::chrono::steady_clock::now(); }

private:
    friend class ReceiveBudget;

    ReceiveBudget* budget_ = nullptr;  // while listed
    Owner* owner_ = nullptr;
    ReceiveHold* older_ = nullptr;  // the holders, in the order they began to hold
    ReceiveHold* newer_ = nullptr;
    ReceiveHold* nextWaiting_ = nullptr;  // the waiting line, first come first served
    ReceiveHold* prevWaiting_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t allowance_ = 0;
    std::size_t wanted_ = 0;
    std::chrono::steady_clock::time_point lastProgress_;
    bool waiting_ = false;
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
// and waits in line; room is handed out in that order as it is freed. A
// connection between messages reads on meanwhile, frame by frame, so that
// small messages (handled where they land) pass. One that holds part of a
// message and brings no new byte for the stall deadline (a sixth of it while
// others wait in line) is told so, and closed by its owner; a waiting one is
// not counted as stalled.
class ReceiveBudget {
public:
    static constexpr std::size_t defaultBudgetBytes = std::size_t(256) << 20;
    static constexpr std::size_t defaultMessageBytes = std::size_t(64) << 20;
    static constexpr std::chrono::milliseconds defaultStallDeadline{30'000};

    ReceiveBudget(asio::io_context& loop, MemoryGiveBack& giveBack);
    ~ReceiveBudget();

    void setBudget(std::size_t bytes) noexcept;
    std::size_t budget() const noexcept { return budget_; }
    // The largest message a connection may receive: the share kept for one.
    void setMessageCap(std::size_t bytes) noexcept;
    std::size_t messageCap() const noexcept { return messageCap_; }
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
    void list(ReceiveHold& hold, ReceiveHold::Owner& owner);
    void forget(ReceiveHold& hold) noexcept;
    void grantWaiting() noexcept;
    void armSweep() noexcept;
    void sweep() noexcept;

    asio::io_context& loop_;
    MemoryGiveBack& giveBack_;
    std::size_t budget_ = defaultBudgetBytes;
    std::size_t messageCap_ = defaultMessageBytes;
    std::chrono::milliseconds stall_ = defaultStallDeadline;
    std::size_t held_ = 0;  // holders' bytes and room set aside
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
    void progressed(ReceiveHold& hold) noexcept {
        if (budget_)
            hold.progressed();
    }

private:
    ReceiveBudget* budget_ = nullptr;
    ReceiveHold::Owner* owner_ = nullptr;
    std::size_t allowance_ = 0;
};

}  // namespace vesk::detail
