#include "detail/corked_socket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "detail/loop_scratch.hpp"
#include "detail/send_ring.hpp"
#include "detail/staged_run.hpp"

namespace vesk::detail {
namespace {

// Gather writes take at most this many pieces per system call.
constexpr std::size_t piecesPerWrite = 64;

}  // namespace

CorkedSocket::CorkedSocket(Socket socket, Owner& owner)
    : tcp_(std::move(socket)), owner_(owner), flusher_(TurnFlusher::of(tcp_.get_executor())) {
    // Sockets from the opening handshake are non-blocking already; asking
    // again would cost a system call per connection.
    if (!tcp_.non_blocking()) {
        boost::system::error_code ignored;
        tcp_.non_blocking(true, ignored);
    }
}

CorkedSocket::~CorkedSocket() {
    if (dirty_)
        flusher_.forget(*this);
    releaseQueue();
}

SendBudget& CorkedSocket::budget() noexcept {
    return flusher_.budget();
}

LoopScratch& CorkedSocket::scratch() noexcept {
    return flusher_.scratch();
}

CorkedSocket::Queue& CorkedSocket::ensureQueue() {
    if (!queue_) {
        auto queue = std::make_unique<Queue>();
        flusher_.budget().track(*this);
        queue_ = std::move(queue);
    }
    return *queue_;
}

void CorkedSocket::releaseQueue() noexcept {
    if (queue_) {
        flusher_.budget().untrack(*this);
        queue_.reset();
    }
}

void CorkedSocket::enqueue(Bytes bytes) {
    if (failed_)
        return;
    Queue& queue = ensureQueue();
    queue.pieces.push_back(std::move(bytes));
    backlogBytes_ += queue.pieces.back()->size();
    if (!waitingWritable_)
        flusher_.markDirty(*this);
}

std::size_t CorkedSocket::waitingBytes() const noexcept {
    if (!queue_ || queue_->head >= queue_->pieces.size())
        return 0;
    const auto& [pieces, head, headOffset] = *queue_;
    const std::size_t behindHead = backlogBytes_ - (pieces[head]->size() - headOffset);
    return behindHead + (pieces.size() - head - 1) * pieceOverheadBytes;
}

void CorkedSocket::dropQueued() {
    if (!queue_)
        return;
    auto& [pending, head, headOffset] = *queue_;
    // The piece being written stays: its bytes may be half on the wire.
    const std::size_t keep = head < pending.size() && headOffset > 0 ? head + 1 : head;
    for (std::size_t i = keep; i < pending.size(); ++i) backlogBytes_ -= pending[i]->size();
    pending.resize(keep);
}

void CorkedSocket::discard() noexcept {
    failed_ = true;
    drainWanted_ = false;
    releaseQueue();
    backlogBytes_ = 0;
}

// The small pieces at the head are copied into stage first (the kernel
// copies one contiguous buffer faster than many short ones), unless the
// same pieces were just staged for another connection; then pieces follow
// by reference.
std::size_t CorkedSocket::gather(std::span<asio::const_buffer> buffers,
                                 std::span<char> stage) const {
    const auto& [pending, head, headOffset] = *queue_;
    const std::span<const Bytes> waiting(pending.data() + head, pending.size() - head);
    StagedRun& run = flusher_.stagedRun();
    std::size_t count = 0;
    std::size_t i = headOffset == 0 ? run.heads(waiting) : 0;
    if (i > 0) {
        buffers[count++] = asio::buffer(run.at(), run.bytes());
    } else {
        std::size_t staged = 0;
        for (; i < waiting.size(); ++i) {
            const std::size_t skip = i == 0 ? headOffset : 0;
            const std::size_t size = waiting[i]->size() - skip;
            if (size >= stage.size() || staged + size > stage.size())
                break;
            std::memcpy(stage.data() + staged, waiting[i]->data() + skip, size);
            staged += size;
        }
        if (staged > 0) {
            buffers[count++] = asio::buffer(stage.data(), staged);
            if (headOffset == 0)
                run.remember(waiting.first(i), stage.data(), staged);
            else
                run.forget();
        }
    }
    for (; i < waiting.size() && count < buffers.size(); ++i) {
        const std::size_t skip = i == 0 ? headOffset : 0;
        buffers[count++] = asio::buffer(waiting[i]->data() + skip, waiting[i]->size() - skip);
    }
    return count;
}

void CorkedSocket::consume(std::size_t written) {
    auto& [pending, head, headOffset] = *queue_;
    backlogBytes_ -= written;
    while (written > 0) {
        const std::size_t left = pending[head]->size() - headOffset;
        if (written < left) {
            headOffset += written;
            break;
        }
        written -= left;
        pending[head++].reset();
        headOffset = 0;
    }
}

void CorkedSocket::flush() {
    if (waitingWritable_ || failed_)
        return;
    // On the stack: a flush runs for every busy connection every turn.
    std::array<asio::const_buffer, piecesPerWrite> buffers;
    auto& staging = flusher_.scratch().staging;
    while (queue_ && queue_->head < queue_->pieces.size()) {
        const std::size_t count = gather(buffers, staging);
        boost::system::error_code ec;
        const std::size_t written =
            tcp_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return waitWritable();
        if (ec)
            return failWrites();
        consume(written);
    }
    // An idle connection keeps no queue.
    releaseQueue();
    tellDrained();
}

void CorkedSocket::waitWritable() {
    waitingWritable_ = true;
    tcp_.async_wait(Socket::wait_write,
                       forLongWait([this, keep = owner_.keepAlive()](boost::system::error_code ec) {
                           waitingWritable_ = false;
                           if (ec)
                               return failWrites();
                           flush();
                       }));
}

void CorkedSocket::failWrites() {
    if (failed_)
        return;
    failed_ = true;
    releaseQueue();
    backlogBytes_ = 0;
    drainWanted_ = false;
    asio::post(tcp_.get_executor(), [this, keep = owner_.keepAlive()] { owner_.writeFailed(); });
}

void CorkedSocket::whenDrained() {
    drainWanted_ = true;
    if (failed_ || !queue_ || queue_->head >= queue_->pieces.size())
        return tellDrained();
    flush();
}

void CorkedSocket::tellDrained() {
    if (std::exchange(drainWanted_, false))
        asio::post(tcp_.get_executor(), [this, keep = owner_.keepAlive()] { owner_.drained(); });
}

// The relay's loops are io_contexts (see loopExecutor).
TurnFlusher::TurnFlusher(asio::execution_context& context)
    : service(context),
      loop_(static_cast<asio::io_context&>(context)),
      budget_(loop_, *this),
      scratch_(std::make_unique<LoopScratch>()) {}

TurnFlusher::~TurnFlusher() = default;

TurnFlusher& TurnFlusher::of(const asio::any_io_executor& executor) {
    return asio::use_service<TurnFlusher>(asio::query(executor, asio::execution::context));
}

void TurnFlusher::markDirty(CorkedSocket& socket) {
    if (!socket.dirty_) {
        socket.dirty_ = true;
        dirty_.push_back(&socket);
    }
    scheduleFlush();
}

void TurnFlusher::afterFlush(std::function<void()> work) {
    afterFlush_.push_back(std::move(work));
    scheduleFlush();
}

void TurnFlusher::scheduleFlush() {
    if (!posted_) {
        posted_ = true;
        asio::post(loop_, [this] { flushAll(); });
    }
}

void TurnFlusher::forget(CorkedSocket& socket) {
    dirty_.erase(std::remove(dirty_.begin(), dirty_.end(), &socket), dirty_.end());
}

void TurnFlusher::flushAll() {
    posted_ = false;
    const auto sockets = std::exchange(dirty_, {});
    for (CorkedSocket* socket : sockets) socket->dirty_ = false;
    stagedRun_.begin();
    writeTogether(sockets);
    // Whatever the first writes left (or did not take) goes out as ever.
    for (CorkedSocket* socket : sockets) socket->flush();
    stagedRun_.end();
    // After the writes: what a reader could take has left the queues.
    budget_.shedIfOver();
    for (auto& work : std::exchange(afterFlush_, {})) work();
}

// Each socket's first write of the turn, when its whole queue fits in one
// buffer, goes out in one submission with the others'. A broadcast's frames
// are staged once and every recipient's send points at them.
void TurnFlusher::writeTogether(const std::vector<CorkedSocket*>& sockets) {
    if (sockets.size() < 2 || ringRefused_)
        return;
    if (!ring_ && !(ring_ = SendRing::open(scratch_->staging))) {
        ringRefused_ = true;
        return;
    }
    bool usable = true;
    for (CorkedSocket* socket : sockets) {
        if (socket->waitingWritable_ || socket->failed_ || !socket->queue_ ||
            !socket->tcp_.is_open())
            continue;
        // Larger than the room left and than what is staged already: it
        // cannot be one buffer.
        if (socket->backlogBytes_ > std::max(ring_->stage().size(), stagedRun_.bytes()))
            continue;
        std::array<asio::const_buffer, 2> buffers;
        if (socket->gather(buffers, ring_->stage()) != 1)
            continue;
        ring_->add(*socket, buffers[0]);
        if (ring_->full()) {
            usable = ring_->submit();
            // The next submission stages from the start of the arena again.
            stagedRun_.forget();
            if (!usable)
                break;
        }
    }
    if (!usable || !ring_->submit()) {
        // Closing the ring drops whatever it did not submit; the sockets'
        // own writes take it from here, now and for good.
        ringRefused_ = true;
        ring_.reset();
    }
}

}  // namespace vesk::detail
