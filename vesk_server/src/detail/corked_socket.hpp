#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detail/net.hpp"

namespace vesk::detail {

using Bytes = std::shared_ptr<const std::string>;

class TurnFlusher;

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
        // Held by every wait of this layer, so that the owner outlives it.
        virtual std::shared_ptr<void> keepAlive() = 0;

    protected:
        ~Owner() = default;
    };

    CorkedSocket(Socket socket, Owner& owner);
    ~CorkedSocket();
    CorkedSocket(CorkedSocket&&) = delete;

    Socket& socket() noexcept { return socket_; }

    // Queues whole bytes by reference; they go out at the end of this turn.
    void enqueue(Bytes bytes);
    // Bytes queued and not yet written.
    std::size_t backlogBytes() const noexcept { return backlogBytes_; }
    // Size of the piece being written now, if any (it cannot be withdrawn).
    std::size_t headBytes() const noexcept {
        return queue_ && queue_->head < queue_->pieces.size()
                   ? queue_->pieces[queue_->head]->size() - queue_->headOffset
                   : 0;
    }
    // Drops what is queued but not yet started; used when the peer is cut off.
    void dropQueued();
    // Tells the owner once everything queued has been written (or writing failed).
    void whenDrained();

    // Writes everything queued as far as the socket takes it now, then waits
    // for room. Called by the turn's flush.
    void flush();

private:
    void waitWritable();
    void failWrites();
    void tellDrained();

    Socket socket_;
    Owner& owner_;
    TurnFlusher& flusher_;
    struct Queue {
        std::vector<Bytes> pieces;
        std::size_t head = 0;        // first piece not fully written
        std::size_t headOffset = 0;  // bytes of that piece already written
    };
    std::unique_ptr<Queue> queue_;  // only while something waits to be written
    std::size_t backlogBytes_ = 0;
    bool waitingWritable_ = false;
    bool failed_ = false;
    bool dirty_ = false;
    bool drainWanted_ = false;

    friend class TurnFlusher;
};

// Once per turn of the loop, writes out every connection that has something
// queued, then runs what asked to follow those writes (the developer log).
class TurnFlusher : public asio::execution_context::service {
public:
    using key_type = TurnFlusher;
    static inline asio::execution_context::id id;

    explicit TurnFlusher(asio::execution_context& context) : service(context) {}
    static TurnFlusher& of(const asio::any_io_executor& executor);

    void markDirty(CorkedSocket& socket);
    // Runs after the next flush of this loop.
    void afterFlush(const asio::any_io_executor& executor, std::function<void()> work);
    void forget(CorkedSocket& socket);

private:
    void shutdown() override {}
    void schedule(const asio::any_io_executor& executor);
    void flushAll();

    std::vector<CorkedSocket*> dirty_;
    std::vector<std::function<void()>> afterFlush_;
    bool posted_ = false;
};

}  // namespace vesk::detail
