#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/write_share.hpp"
#include "net.hpp"

namespace vesk::detail {

// Bytes queued for one socket: a frame or part of one (or the opening
// answer) that may be shared with other sockets, pointing into what keeps
// it alive.
using Bytes = std::shared_ptr<const std::string_view>;

class TlsStream;

// A connection's socket, and its write side: a TCP socket whose writes are
// collected and sent together, one gather write per connection per turn of
// the loop, rather than one system call per message. Frames built once for
// many recipients are queued by reference. Over TLS, reads go through the
// connection's TlsStream, and the queued pieces are sealed into its records
// just before they are written, which then go out the same way: a frame
// shared by many recipients is still built once, and only the encryption is
// each recipient's.
class CorkedSocket {
public:
    // What the connection hears from this layer. Only of the layer's own
    // accord: the loop's turn flush, a wait for room in the socket, or the
    // budget's cut at the end of a turn; never from inside a call of the
    // connection's.
    class Owner {
    public:
        virtual void queueEmptied() = 0;  // everything queued is written
        virtual void writeFailed() = 0;   // the connection is lost; nothing more is written
        // The send budget lets go of this connection (see TurnFlush).
        virtual void overBudget() = 0;
        // Held by every wait of this layer, so that the owner outlives it.
        virtual std::shared_ptr<void> keepAlive() = 0;

    protected:
        ~Owner() = default;
    };

    // tls: the connection's TLS, or null for plain TCP; share: what the
    // loop lends its sockets for writing.
    CorkedSocket(Socket socket, std::unique_ptr<TlsStream> tls, Owner& owner, WriteShare& share);
    ~CorkedSocket();
    CorkedSocket(CorkedSocket&&) = delete;

    Socket& tcp() noexcept { return tcp_; }
    const Socket& tcp() const noexcept { return tcp_; }
    bool isSecure() const noexcept { return tls_ != nullptr; }

    // Reads what has arrived (plaintext, over TLS), as Socket::read_some.
    std::size_t readSome(std::span<char> buffer, boost::system::error_code& ec);
    // True when input is held above the socket (in TLS) and will not make
    // the socket readable: it is to be read without waiting.
    bool hasBufferedInput() const noexcept;
    // Ends our side of the stream once what is queued is out: TLS's
    // close_notify, then the TCP shutdown.
    void shutdownSend() noexcept;
    // Over TLS, seals what is queued, as far ahead as it may; false when TLS
    // has failed (what is not sealed is dropped then, and the socket fails
    // once what is sealed is out). Before gather, in every turn's flush.
    bool seal() noexcept;
    // Whether what is to be written now fits one buffer of stageBytes.
    bool fitsOneBuffer(std::size_t stageBytes) const noexcept;

    // Queues whole bytes by reference; they go out at the end of this turn.
    void enqueue(Bytes bytes);
    // Bytes queued and not yet written.
    std::size_t backlogBytes() const noexcept { return backlogBytes_; }
    // Of those, what TLS has sealed: frames sealed ahead, and whatever TLS
    // wrote of its own (answers to key updates, alerts).
    std::size_t sealedBytes() const noexcept;
    // What waits behind the piece being written now (which cannot be
    // withdrawn), each piece counted with what holding it costs besides its
    // bytes, so that a flood of small frames counts for what it holds.
    std::size_t waitingBytes() const noexcept;
    static constexpr std::size_t pieceOverheadBytes = 128;
    // Drops what is queued but not yet started; used when the peer is cut off.
    void dropQueued();
    // Drops everything queued, half-written frame included, and writes no more.
    void discard() noexcept;

    // The connection's close frame is queued: nothing follows it. Over the
    // budget, a closing socket is dropped rather than closed.
    void closeQueued() noexcept { closing_ = true; }
    bool isClosing() const noexcept { return closing_; }
    // The budget's verdict, passed to the owner.
    void letGo() { owner_.overBudget(); }

    // The turn's flush. canWriteNow: queued for this turn's flush, nothing
    // in the way. gather fills buffers with the next write: the small pieces
    // at the head copied into stage (or found there, staged for another
    // socket in this flush), then pieces by reference; returns the number of
    // buffers filled. consume drops what a write took from the head.
    bool canWriteNow() const noexcept;
    std::size_t gather(std::span<asio::const_buffer> buffers, std::span<char> stage) const;
    void consume(std::size_t written);
    // Writes everything queued as far as the socket takes it now, then waits
    // for room; the owner hears what came of it.
    void flush();

private:
    // What writing out came to.
    enum class Flushed : std::uint8_t {
        idle,     // nothing was queued
        emptied,  // everything queued is written
        waiting,  // the socket took all it would, or this turn's share: wait for room
        failed,   // the connection is lost, or its TLS has failed
    };
    Flushed writeOut();
    void waitWritable();
    void fail();
    struct Queue;
    Queue& ensureQueue();
    void releaseQueue() noexcept;

    // Where the socket stands with its writes:
    //   idle     nothing to write, or waiting for the next enqueue
    //   due      listed for this turn's flush
    //   blocked  waiting for room in the socket
    //   stopped  discarded or failed: nothing is written again
    enum class Writing : std::uint8_t { idle, due, blocked, stopped };

    void dropWritten(std::size_t written);
    void dropUnsealed() noexcept;
    // Sealed bytes not counted yet are counted in the backlog and the send
    // budget; returns how many.
    std::size_t countSealed() noexcept;
    // Forgets the sealed bytes, and gives back what they held of the budget.
    void dropSealed() noexcept;

    Socket tcp_;
    std::unique_ptr<TlsStream> tls_;
    Owner& owner_;
    WriteShare& share_;
    struct Queue {
        std::vector<Bytes> pieces;
        std::size_t head = 0;        // first piece not fully written
        std::size_t headOffset = 0;  // bytes of that piece already written
    };
    std::unique_ptr<Queue> queue_;  // only while something waits to be written
    std::size_t backlogBytes_ = 0;
    std::uint32_t queuedAt_ = 0;  // place among the share's queued sockets
    Writing writing_ = Writing::idle;
    bool closing_ = false;
};

}  // namespace vesk::detail
