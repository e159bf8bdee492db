#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vesk::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::shared_ptr<const std::string>;

// The layer under each WebSocket: a TCP socket whose writes are collected and
// sent together, one gather write per connection per turn of the loop, rather
// than one system call per message. Frames built once for many recipients
// are queued by reference; bytes that the WebSocket layer writes itself
// (pongs, close frames, compressed messages) are copied, so its writes
// complete at once and keep their place in the same ordered stream.
//
// Reads come in through a small buffer of our own, so the loop knows while a
// connection still holds input that it has not handled (in that buffer, or
// already passed up but not yet asked past): a flush waits for that input, so
// that everything it relays goes out in the same writes.
class TurnFlusher;

class CorkedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit CorkedSocket(tcp::socket socket);
    ~CorkedSocket();
    CorkedSocket(CorkedSocket&&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }

    // Queues whole bytes by reference; they go out at the end of this turn.
    void enqueue(Bytes bytes);
    // Bytes queued and not yet written.
    std::size_t backlogBytes() const noexcept { return backlogBytes_; }
    // Size of the piece being written now, if any (it cannot be withdrawn).
    std::size_t headBytes() const noexcept {
        return head_ < pending_.size() ? pending_[head_]->size() - headOffset_ : 0;
    }
    // Drops what is queued but not yet started; used when the peer is cut off.
    void dropQueued();
    // Posted once when a write fails: the connection is lost.
    std::function<void()> onWriteFailed;
    // Kept alive by every wait of this layer's own (set by the owner).
    std::weak_ptr<void> owner;

    // Writes everything queued as far as the socket takes it now, then waits
    // for room. Called by the turn's flush.
    void flush();

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto completion, const ConstBuffers& pieces) {
                auto copy = std::make_shared<std::string>();
                copy->reserve(asio::buffer_size(pieces));
                for (auto it = asio::buffer_sequence_begin(pieces);
                     it != asio::buffer_sequence_end(pieces); ++it) {
                    const asio::const_buffer piece = *it;
                    copy->append(static_cast<const char*>(piece.data()), piece.size());
                }
                const std::size_t size = copy->size();
                const auto failure =
                    failed_ ? asio::error::broken_pipe : boost::system::error_code{};
                if (!failed_)
                    enqueue(std::move(copy));
                asio::post(socket_.get_executor(),
                           boost::beast::bind_front_handler(std::move(completion), failure,
                                                            failed_ ? 0 : size));
            },
            handler, buffers);
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto completion, const MutableBuffers& pieces) {
                const asio::mutable_buffer target = *asio::buffer_sequence_begin(pieces);
                if (const std::size_t size = takeBuffered(target)) {
                    asio::post(socket_.get_executor(),
                               boost::beast::bind_front_handler(std::move(completion),
                                                                boost::system::error_code{}, size));
                } else {
                    inputHandled();
                    if (target.size() >= inputChunkBytes)
                        socket_.async_read_some(target, std::move(completion));  // straight in
                    else
                        readWhenReady(target, std::move(completion));
                }
            },
            handler, buffers);
    }

    // Runs done once everything queued has been written (or writing failed).
    void whenDrained(std::function<void()> done);

private:
    // Waits for input before taking a buffer for it, so that an idle
    // connection holds none.
    template <class Completion>
    void readWhenReady(asio::mutable_buffer target, Completion completion) {
        socket_.async_wait(tcp::socket::wait_read,
                           [this, target, completion = std::move(completion)](
                               boost::system::error_code ec) mutable {
                               std::size_t received = 0;
                               if (!ec)
                                   received = socket_.read_some(prepareInput(), ec);
                               if (ec == asio::error::would_block || ec == asio::error::try_again) {
                                   releaseInput();
                                   return readWhenReady(target, std::move(completion));
                               }
                               if (ec) {
                                   releaseInput();
                                   return std::move(completion)(ec, 0);
                               }
                               std::move(completion)(ec, acceptInput(received, target));
                           });
    }

    // Input is read in chunks of this size; a read for more goes straight to its target.
    static constexpr std::size_t inputChunkBytes = 16u << 10;

    std::size_t takeBuffered(asio::mutable_buffer target);
    asio::mutable_buffer prepareInput();
    std::size_t acceptInput(std::size_t size, asio::mutable_buffer target);
    void releaseInput();
    void inputHandled();
    void waitWritable();
    void failWrites();

    tcp::socket socket_;

    std::vector<Bytes> pending_;
    std::size_t head_ = 0;        // first piece of pending_ not fully written
    std::size_t headOffset_ = 0;  // bytes of that piece already written
    std::size_t backlogBytes_ = 0;
    bool waitingWritable_ = false;
    bool failed_ = false;
    bool dirty_ = false;
    std::vector<std::function<void()>> drainWaiters_;

    std::unique_ptr<char[]> input_;
    std::size_t inputBegin_ = 0;
    std::size_t inputEnd_ = 0;
    // From a read that brought input until the reader asks for more than is
    // buffered: until then it may still hold whole messages of its own.
    bool inputUnhandled_ = false;

    friend class TurnFlusher;
    TurnFlusher& flusher_;
};

// Once per turn of the loop, writes out every connection that has something
// queued, then runs what asked to follow those writes (the developer log);
// waits while connections still hold unhandled input, up to a bound.
class TurnFlusher : public asio::execution_context::service {
public:
    using key_type = TurnFlusher;
    static inline asio::execution_context::id id;

    explicit TurnFlusher(asio::execution_context& context) : service(context) {}
    static TurnFlusher& of(const tcp::socket::executor_type& executor);

    void markDirty(CorkedSocket& socket);
    // Runs after the next flush of this loop.
    void afterFlush(const tcp::socket::executor_type& executor, std::function<void()> work);
    void forget(CorkedSocket& socket);
    void inputHeld(int delta) noexcept { inputHeld_ += delta; }

private:
    void shutdown() override {}
    void schedule(const tcp::socket::executor_type& executor);
    void flushAll(const tcp::socket::executor_type& executor);

    std::vector<CorkedSocket*> dirty_;
    std::vector<std::function<void()>> afterFlush_;
    int inputHeld_ = 0;
    int deferrals_ = 0;
    bool posted_ = false;
};

// Found by the WebSocket layer: tears the connection down once everything
// queued (its close frame included) is out.
template <class Handler>
void async_teardown(boost::beast::role_type role, CorkedSocket& socket, Handler&& handler) {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    socket.whenDrained([&socket, role, held] {
        boost::beast::websocket::async_teardown(role, socket.next_layer(), std::move(*held));
    });
}

}  // namespace vesk::detail
