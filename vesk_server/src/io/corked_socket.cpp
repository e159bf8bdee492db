#include "io/corked_socket.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "tls/tls_stream.hpp"

namespace vesk::detail {
namespace {

// Gather writes take at most this many pieces per system call.
constexpr std::size_t piecesPerWrite = 64;
// A large message goes out in slices, so that the loop serves everyone else
// in between: on loopback, or to a reader as fast as the relay, one write
// could otherwise copy a whole 64 MiB message, and one flush go on writing
// for as long as anything is queued. A write takes at most this much, and a
// flush that has written it leaves the rest for a later turn.
constexpr std::size_t bytesPerFlush = 1u << 20;
// Over TLS, plaintext is sealed into records up to this far ahead of what
// the socket has taken: the records of a turn go out in one write, and a
// slow reader holds no more than this of them.
constexpr std::size_t sealAheadBytes = 256u << 10;

}  // namespace

CorkedSocket::CorkedSocket(Socket socket, std::unique_ptr<TlsStream> tls, Owner& owner,
                           WriteShare& share)
    : tcp_(std::move(socket)), tls_(std::move(tls)), owner_(owner), share_(share) {
    countSealed();  // what the handshake left to send (its tickets)
    // Sockets from the opening handshake are non-blocking already; asking
    // again would cost a system call per connection.
    if (!tcp_.non_blocking()) {
        boost::system::error_code ignored;
        tcp_.non_blocking(true, ignored);
    }
}

CorkedSocket::~CorkedSocket() {
    if (writing_ == Writing::due)
        share_.notDue(*this);
    releaseQueue();
    dropSealed();
}

std::size_t CorkedSocket::readSome(std::span<char> buffer, boost::system::error_code& ec) {
    if (!tls_)
        return tcp_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    const std::size_t read = tls_->readSome(tcp_, buffer, ec);
    // A read may have TLS answer (a key update): it goes out with the turn.
    if (countSealed() && writing_ == Writing::idle) {
        writing_ = Writing::due;
        share_.due(*this);
    }
    return read;
}

bool CorkedSocket::hasBufferedInput() const noexcept {
    return tls_ && tls_->hasBufferedInput();
}

// Called once everything queued is out: close_notify is a few bytes, which
// an empty socket takes at once.
void CorkedSocket::shutdownSend() noexcept {
    boost::system::error_code ignored;
    if (tls_) {
        tls_->closeNotify();
        const std::string_view alert = tls_->sealed();
        tls_->sent(tcp_.write_some(asio::buffer(alert.data(), alert.size()), ignored));
        dropSealed();
    }
    tcp_.shutdown(Socket::shutdown_send, ignored);
}

std::size_t CorkedSocket::sealedBytes() const noexcept {
    return tls_ ? tls_->countedBytes() : 0;
}

std::size_t CorkedSocket::countSealed() noexcept {
    if (!tls_)
        return 0;
    const std::size_t grown = tls_->takeUncounted();
    if (grown > 0) {
        backlogBytes_ += grown;
        share_.budget.hold(grown);
    }
    return grown;
}

void CorkedSocket::dropSealed() noexcept {
    const std::size_t counted = sealedBytes();
    if (counted == 0)
        return;
    tls_->sent(tls_->sealed().size());
    backlogBytes_ -= std::min(backlogBytes_, counted);
    share_.budget.release(counted);
}

// The plaintext at the head of the queue, sealed into records: the small
// pieces copied together (one record for a turn's small frames), a large
// one in place. The copy pays: AES-GCM seals a long run with its fast
// stitched code, and small frames sealed one by one where they lie cost a
// fifth of tls-fanout's deliveries.
bool CorkedSocket::seal() noexcept {
    if (!tls_ || !queue_)
        return !tls_ || !tls_->failed();
    auto& [pending, head, headOffset] = *queue_;
    auto& sealing = share_.scratch.sealing;
    while (head < pending.size() && tls_->sealed().size() < sealAheadBytes) {
        std::string_view chunk(pending[head]->data() + headOffset,
                               pending[head]->size() - headOffset);
        if (chunk.size() < sealing.size()) {
            std::size_t staged = 0;
            for (std::size_t i = head; i < pending.size(); ++i) {
                const std::size_t skip = i == head ? headOffset : 0;
                const std::size_t size = pending[i]->size() - skip;
                if (staged + size > sealing.size())
                    break;
                std::memcpy(sealing.data() + staged, pending[i]->data() + skip, size);
                staged += size;
            }
            chunk = std::string_view(sealing.data(), staged);
        } else {
            chunk = chunk.substr(0, sealAheadBytes);
        }
        if (!tls_->seal(chunk)) {
            dropUnsealed();
            return false;
        }
        dropWritten(chunk.size());
        countSealed();
    }
    return true;
}

// TLS has failed: what is not sealed yet can never be sent. What is (the
// alert that says why, after the records before it) still goes.
void CorkedSocket::dropUnsealed() noexcept {
    auto& [pending, head, headOffset] = *queue_;
    for (std::size_t i = head; i < pending.size(); ++i)
        backlogBytes_ -= pending[i]->size() - (i == head ? headOffset : 0);
    pending.clear();
    head = headOffset = 0;
}

CorkedSocket::Queue& CorkedSocket::ensureQueue() {
    if (!queue_) {
        auto queue = std::make_unique<Queue>();
        queuedAt_ = share_.track(*this);
        queue_ = std::move(queue);
    }
    return *queue_;
}

void CorkedSocket::releaseQueue() noexcept {
    if (queue_) {
        if (CorkedSocket* moved = share_.untrack(queuedAt_))
            moved->queuedAt_ = queuedAt_;
        queue_.reset();
    }
}

void CorkedSocket::enqueue(Bytes bytes) {
    if (writing_ == Writing::stopped)
        return;
    Queue& queue = ensureQueue();
    queue.pieces.push_back(std::move(bytes));
    backlogBytes_ += queue.pieces.back()->size();
    if (writing_ == Writing::idle) {
        writing_ = Writing::due;
        share_.due(*this);
    }
}

std::size_t CorkedSocket::waitingBytes() const noexcept {
    if (!queue_ || queue_->head >= queue_->pieces.size())
        return 0;
    const auto& [pieces, head, headOffset] = *queue_;
    // Sealed records count as the head's: on their way, not waiting.
    const std::size_t behindHead =
        backlogBytes_ - sealedBytes() - (pieces[head]->size() - headOffset);
    return behindHead + (pieces.size() - head - 1) * pieceOverheadBytes;
}

void CorkedSocket::dropQueued() {
    if (!queue_)
        return;
    auto& [pending, head, headOffset] = *queue_;
    // The piece being written stays: its bytes may be half on the wire (over
    // TLS, half sealed).
    const std::size_t keep = head < pending.size() && headOffset > 0 ? head + 1 : head;
    for (std::size_t i = keep; i < pending.size(); ++i) backlogBytes_ -= pending[i]->size();
    pending.resize(keep);
}

void CorkedSocket::discard() noexcept {
    if (writing_ == Writing::due)
        share_.notDue(*this);
    writing_ = Writing::stopped;
    releaseQueue();
    dropSealed();
    backlogBytes_ = 0;
}

bool CorkedSocket::canWriteNow() const noexcept {
    return writing_ == Writing::due && (queue_ || sealedBytes() > 0) && tcp_.is_open();
}

bool CorkedSocket::fitsOneBuffer(std::size_t stageBytes) const noexcept {
    if (tls_)
        return tls_->sealed().size() <= bytesPerFlush;
    return backlogBytes_ <= stageBytes;
}

// The small pieces at the head are copied into stage first (the kernel
// copies one contiguous buffer faster than many short ones), unless the
// same pieces were just staged for another connection; then pieces follow
// by reference.
std::size_t CorkedSocket::gather(std::span<asio::const_buffer> buffers,
                                 std::span<char> stage) const {
    if (tls_) {  // what seal() made of the queue
        const std::string_view sealed = tls_->sealed().substr(0, bytesPerFlush);
        if (sealed.empty())
            return 0;
        buffers[0] = asio::buffer(sealed.data(), sealed.size());
        return 1;
    }
    const auto& [pending, head, headOffset] = *queue_;
    const std::span<const Bytes> waiting(pending.data() + head, pending.size() - head);
    StagedRun& run = share_.stagedRun;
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
    std::size_t bytes = count > 0 ? buffers[0].size() : 0;
    for (; i < waiting.size() && count < buffers.size() && bytes < bytesPerFlush; ++i) {
        const std::size_t skip = i == 0 ? headOffset : 0;
        const std::size_t size = std::min(waiting[i]->size() - skip, bytesPerFlush - bytes);
        buffers[count++] = asio::buffer(waiting[i]->data() + skip, size);
        bytes += size;
    }
    return count;
}

void CorkedSocket::consume(std::size_t written) {
    if (tls_) {
        tls_->sent(written);
        backlogBytes_ -= written;
        share_.budget.release(written);
        return;
    }
    dropWritten(written);
}

void CorkedSocket::dropWritten(std::size_t written) {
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
    if (writing_ == Writing::stopped)
        return;
    switch (writeOut()) {
        case Flushed::idle:
            return;
        case Flushed::emptied:
            return owner_.queueEmptied();
        case Flushed::waiting:
            return waitWritable();
        case Flushed::failed:
            return fail();
    }
}

CorkedSocket::Flushed CorkedSocket::writeOut() {
    writing_ = Writing::idle;
    if (!queue_ && sealedBytes() == 0)
        return Flushed::idle;
    // On the stack: a flush runs for every busy connection every turn.
    std::array<asio::const_buffer, piecesPerWrite> buffers;
    auto& staging = share_.scratch.staging;
    std::size_t flushed = 0;
    for (;;) {
        seal();  // once TLS has failed, only what it sealed is left
        const bool plaintextLeft = queue_ && queue_->head < queue_->pieces.size();
        if (!plaintextLeft && sealedBytes() == 0)
            break;
        if (flushed >= bytesPerFlush)
            return Flushed::waiting;
        const std::size_t count = gather(buffers, staging);
        boost::system::error_code ec;
        const std::size_t written =
            tcp_.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            return Flushed::waiting;
        if (ec)
            return Flushed::failed;
        consume(written);
        flushed += written;
    }
    // An idle connection keeps no queue.
    releaseQueue();
    if (tls_) {
        tls_->idle();
        if (tls_->failed())
            return Flushed::failed;
    }
    return Flushed::emptied;
}

void CorkedSocket::waitWritable() {
    writing_ = Writing::blocked;
    tcp_.async_wait(Socket::wait_write,
                    forLongWait([this, keep = owner_.keepAlive()](boost::system::error_code ec) {
                        if (writing_ != Writing::blocked)
                            return;  // discarded meanwhile
                        if (ec)
                            return fail();
                        flush();
                    }));
}

void CorkedSocket::fail() {
    writing_ = Writing::stopped;
    releaseQueue();
    dropSealed();
    backlogBytes_ = 0;
    owner_.writeFailed();
}

}  // namespace vesk::detail
