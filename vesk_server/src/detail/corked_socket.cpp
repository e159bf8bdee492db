#include "detail/corked_socket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <boost/asio/query.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vesk::detail {
namespace {

// Gather writes take at most this many pieces per system call.
constexpr std::size_t piecesPerWrite = 64;
// A flush waits at most this many turns for connections that still hold
// input (a 16 KiB chunk is about fifty small events), so that busy senders
// cannot hold everyone else's output back for long.
constexpr int maxDeferrals = 256;
// Pieces smaller than this are gathered into one buffer before a write.
constexpr std::size_t stagingBytes = 64u << 10;
thread_local std::array<char, stagingBytes> staging;

}  // namespace

CorkedSocket::CorkedSocket(tcp::socket socket)
    : socket_(std::move(socket)), flusher_(TurnFlusher::of(socket_.get_executor())) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

CorkedSocket::~CorkedSocket() {
    if (dirty_)
        flusher_.forget(*this);
    releaseInput();
    inputHandled();
}

void CorkedSocket::enqueue(Bytes bytes) {
    if (failed_)
        return;
    backlogBytes_ += bytes->size();
    pending_.push_back(std::move(bytes));
    if (!waitingWritable_)
        flusher_.markDirty(*this);
}

void CorkedSocket::dropQueued() {
    // The piece being written stays: its bytes may be half on the wire.
    const std::size_t keep = head_ < pending_.size() && headOffset_ > 0 ? head_ + 1 : head_;
    for (std::size_t i = keep; i < pending_.size(); ++i) backlogBytes_ -= pending_[i]->size();
    pending_.resize(keep);
}

void CorkedSocket::flush() {
    if (waitingWritable_ || failed_)
        return;
    // On the stack: a flush runs for every busy connection every turn.
    std::array<asio::const_buffer, piecesPerWrite> pieces;
    while (head_ < pending_.size()) {
        std::size_t count = 0;
        std::size_t staged = 0;
        for (std::size_t i = head_; i < pending_.size() && count < piecesPerWrite; ++i) {
            const std::size_t skip = i == head_ ? headOffset_ : 0;
            const std::size_t size = pending_[i]->size() - skip;
            // Small pieces are copied together first: the kernel copies one
            // contiguous buffer faster than many short ones.
            if (count == 0 && size < stagingBytes && staged + size <= stagingBytes) {
                std::memcpy(staging.data() + staged, pending_[i]->data() + skip, size);
                staged += size;
                continue;
            }
            if (staged > 0 && count == 0)
                pieces[count++] = asio::buffer(staging.data(), staged);
            pieces[count++] = asio::buffer(pending_[i]->data() + skip, size);
        }
        if (staged > 0 && count == 0)
            pieces[count++] = asio::buffer(staging.data(), staged);
        boost::system::error_code ec;
        std::size_t written =
            socket_.write_some(std::span<const asio::const_buffer>(pieces.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return waitWritable();
        if (ec)
            return failWrites();
        backlogBytes_ -= written;
        while (written > 0) {
            const std::size_t left = pending_[head_]->size() - headOffset_;
            if (written < left) {
                headOffset_ += written;
                break;
            }
            written -= left;
            pending_[head_++].reset();
            headOffset_ = 0;
        }
    }
    pending_.clear();
    head_ = 0;
    headOffset_ = 0;
    for (auto& waiter : std::exchange(drainWaiters_, {}))
        asio::post(socket_.get_executor(), std::move(waiter));
}

void CorkedSocket::waitWritable() {
    waitingWritable_ = true;
    socket_.async_wait(tcp::socket::wait_write,
                       [this, keep = owner.lock()](boost::system::error_code ec) {
                           waitingWritable_ = false;
                           if (ec)
                               return failWrites();
                           flush();
                       });
}

void CorkedSocket::failWrites() {
    if (failed_)
        return;
    failed_ = true;
    pending_.clear();
    head_ = 0;
    headOffset_ = 0;
    backlogBytes_ = 0;
    for (auto& waiter : std::exchange(drainWaiters_, {}))
        asio::post(socket_.get_executor(), std::move(waiter));
    if (onWriteFailed)
        asio::post(socket_.get_executor(), std::exchange(onWriteFailed, nullptr));
}

void CorkedSocket::whenDrained(std::function<void()> done) {
    if (failed_ || head_ >= pending_.size()) {
        asio::post(socket_.get_executor(), std::move(done));
        return;
    }
    drainWaiters_.push_back(std::move(done));
    flush();
}

std::size_t CorkedSocket::takeBuffered(asio::mutable_buffer target) {
    const std::size_t size = std::min(inputEnd_ - inputBegin_, target.size());
    if (size == 0)
        return 0;
    std::memcpy(target.data(), input_.get() + inputBegin_, size);
    inputBegin_ += size;
    if (inputBegin_ == inputEnd_)
        releaseInput();
    return size;
}

asio::mutable_buffer CorkedSocket::prepareInput() {
    if (!input_)
        input_ = std::make_unique<char[]>(inputChunkBytes);
    return asio::buffer(input_.get(), inputChunkBytes);
}

std::size_t CorkedSocket::acceptInput(std::size_t size, asio::mutable_buffer target) {
    inputBegin_ = 0;
    inputEnd_ = size;
    if (size > 0 && !inputUnhandled_) {
        inputUnhandled_ = true;
        flusher_.inputHeld(+1);
    }
    return takeBuffered(target);
}

void CorkedSocket::releaseInput() {
    inputBegin_ = inputEnd_ = 0;
    input_.reset();
}

void CorkedSocket::inputHandled() {
    if (std::exchange(inputUnhandled_, false))
        flusher_.inputHeld(-1);
}

TurnFlusher& TurnFlusher::of(const tcp::socket::executor_type& executor) {
    return asio::use_service<TurnFlusher>(asio::query(executor, asio::execution::context));
}

void TurnFlusher::markDirty(CorkedSocket& socket) {
    if (!socket.dirty_) {
        socket.dirty_ = true;
        dirty_.push_back(&socket);
    }
    schedule(socket.get_executor());
}

void TurnFlusher::afterFlush(const tcp::socket::executor_type& executor,
                             std::function<void()> work) {
    afterFlush_.push_back(std::move(work));
    schedule(executor);
}

void TurnFlusher::schedule(const tcp::socket::executor_type& executor) {
    if (!posted_) {
        posted_ = true;
        asio::post(executor, [this, executor] { flushAll(executor); });
    }
}

void TurnFlusher::forget(CorkedSocket& socket) {
    dirty_.erase(std::remove(dirty_.begin(), dirty_.end(), &socket), dirty_.end());
}

void TurnFlusher::flushAll(const tcp::socket::executor_type& executor) {
    if (inputHeld_ > 0 && deferrals_ < maxDeferrals) {
        ++deferrals_;
        asio::post(executor, [this, executor] { flushAll(executor); });
        return;
    }
    posted_ = false;
    deferrals_ = 0;
    const auto sockets = std::exchange(dirty_, {});
    for (CorkedSocket* socket : sockets) {
        socket->dirty_ = false;
        socket->flush();
    }
    for (auto& work : std::exchange(afterFlush_, {})) work();
}

}  // namespace vesk::detail
