#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "detail/net.hpp"
#include "detail/send_budget.hpp"
#include "detail/staged_run.hpp"

namespace vesk::detail {

using Bytes = std::shared_ptr<const std::string>;

class TurnFlusher;
class SendRing;
struct LoopScratch;

// The write side of a connection: a TCP socket whose writes are collected
// and sent together, one gather write per connection per turn of the loop,
// rather than one system call per message. Frames built once for many
// recipients are queued by reference.
class CorkedSocket {
public:
    // What the owner hears from this layer, always from a fresh turn of the loop.
    class Owner {
    public:
        virtual void writeFailed() = 0;  // the connection is lost
        virtual void drained() = 0;      // asked for by whenDrained
        // The loop holds more for its peers than its budget allows, and this
        // connection, still open, is the furthest behind: it is to be closed.
        virtual void cutOff() = 0;
        // Still over the budget, and this connection, already closing, holds
        // the most: it is to be dropped at once with all it holds.
        virtual void abandon() = 0;
        // Held by every wait of this layer, so that the owner outlives it.
        virtual std::shared_ptr<void> keepAlive() = 0;

    protected:
        ~Owner() = default;
    };

    CorkedSocket(Socket socket, Owner& owner);
    ~CorkedSocket();
    CorkedSocket(CorkedSocket&&) = delete;

    Socket& tcp() noexcept { return tcp_; }
    const Socket& tcp() const noexcept { return tcp_; }
    SendBudget& budget() noexcept;
    LoopScratch& scratch() noexcept;

    // Queues whole bytes by reference; they go out at the end of this turn.
    void enqueue(Bytes bytes);
    // Bytes queued and not yet written.
    std::size_t backlogBytes() const noexcept { return backlogBytes_; }
    // What waits behind the piece being written now (which cannot be
    // withdrawn), each piece counted with what holding it costs besides its
    // bytes, so that a flood of small frames counts for what it holds.
    std::size_t waitingBytes() const noexcept;
    static constexpr std::size_t pieceOverheadBytes = 128;
    // Drops what is queued but not yet started; used when the peer is cut off.
    void dropQueued();
    // Drops everything queued, half-written frame included, and writes no more.
    void discard() noexcept;
    // Tells the owner once everything queued has been written (or writing failed).
    void whenDrained();

    // Writes everything queued as far as the socket takes it now, then waits
    // for room. Called by the turn's flush.
    void flush();

private:
    void waitWritable();
    void failWrites();
    void tellDrained();
    // The next gather write: the small pieces at the head copied into stage
    // (or found there, staged for another connection in this flush),
    // then pieces by reference. Returns the number of buffers filled.
    std::size_t gather(std::span<asio::const_buffer> buffers, std::span<char> stage) const;
    // Drops what a write took from the head of the queue.
    void consume(std::size_t written);

    Socket tcp_;
    Owner& owner_;
    TurnFlusher& flusher_;
    struct Queue {
        std::vector<Bytes> pieces;
        std::size_t head = 0;        // first piece not fully written
        std::size_t headOffset = 0;  // bytes of that piece already written
    };
    std::unique_ptr<Queue> queue_;  // only while something waits to be written
    Queue& ensureQueue();
    void releaseQueue() noexcept;
    std::size_t backlogBytes_ = 0;
    bool waitingWritable_ = false;
    bool failed_ = false;
    bool dirty_ = false;
    bool drainWanted_ = false;
    std::uint32_t queuedAt_ = 0;  // place among the budget's queued sockets

    friend class TurnFlusher;
    friend class SendBudget;
    friend class SendRing;
};

// The loop's own: once per turn of the loop, writes out every connection that
// has something queued, then holds the loop to its send budget, then runs
// what asked to follow those writes (the developer log). It also owns the
// loop's budget and scratch space.
class TurnFlusher : public asio::execution_context::service {
public:
    using key_type = TurnFlusher;
    static inline asio::execution_context::id id;

    explicit TurnFlusher(asio::execution_context& context);
    ~TurnFlusher() override;
    static TurnFlusher& of(const asio::any_io_executor& executor);

    SendBudget& budget() noexcept { return budget_; }
    LoopScratch& scratch() noexcept { return *scratch_; }
    StagedRun& stagedRun() noexcept { return stagedRun_; }

    void markDirty(CorkedSocket& socket);
    // Runs after the next flush of this loop.
    void afterFlush(std::function<void()> work);
    // Makes sure that a flush runs at the end of this turn.
    void scheduleFlush();
    void forget(CorkedSocket& socket);

private:
    void shutdown() override { budget_.shutdown(); }
    void flushAll();
    void writeTogether(const std::vector<CorkedSocket*>& sockets);

    asio::io_context& loop_;
    SendBudget budget_;
    std::unique_ptr<LoopScratch> scratch_;
    StagedRun stagedRun_;
    std::vector<CorkedSocket*> dirty_;
    std::vector<std::function<void()>> afterFlush_;
    bool posted_ = false;
    std::unique_ptr<SendRing> ring_;  // made when a turn first has several sockets to write
    bool ringRefused_ = false;        // the system gives none: every write goes alone
};

}  // namespace vesk::detail
