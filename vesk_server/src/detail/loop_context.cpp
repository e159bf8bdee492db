#include "detail/loop_context.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "detail/corked_socket.hpp"
#include "detail/send_ring.hpp"

namespace vesk::detail {
namespace {

// What a turn writes of the log at most: a huge line goes out across turns.
constexpr std::size_t logBytesPerTurn = 1u << 20;

// The loop whose turns batch the default developer-log sink's lines. Set on
// that loop's thread before it serves anyone; lines logged on any other
// thread go out at once.
LoopContext* devLogCollector = nullptr;

}  // namespace

// The relay's loops are io_contexts (see loopExecutor).
LoopContext::LoopContext(asio::execution_context& context)
    : service(context),
      loop_(static_cast<asio::io_context&>(context)),
      giveBack_(loop_),
      budget_(giveBack_, [this] { scheduleFlush(); }),
      receiveBudget_(loop_, giveBack_),
      scratch_(std::make_unique<LoopScratch>()),
      worker_(loop_) {}

LoopContext::~LoopContext() = default;

LoopContext& LoopContext::of(const asio::any_io_executor& executor) {
    return asio::use_service<LoopContext>(asio::query(executor, asio::execution::context));
}

void LoopContext::shutdown() {
    worker_.shutdown();
    budget_.shutdown();
    receiveBudget_.shutdown();
    giveBack_.shutdown();
    if (devLogCollector == this) {
        log_.write(SIZE_MAX);
        devLogCollector = nullptr;
    }
}

void LoopContext::flushAtEndOfTurn(CorkedSocket& socket) {
    due_.push_back(&socket);
    scheduleFlush();
}

void LoopContext::forget(CorkedSocket& socket) {
    due_.erase(std::remove(due_.begin(), due_.end(), &socket), due_.end());
}

void LoopContext::scheduleFlush() {
    if (!flushPosted_) {
        flushPosted_ = true;
        asio::post(loop_, [this] { flushAll(); });
    }
}

void LoopContext::flushAll() {
    flushPosted_ = false;
    const auto sockets = std::exchange(due_, {});
    stagedRun_.begin();
    writeTogether(sockets);
    // Whatever the first writes left (or did not take) goes out as ever.
    for (CorkedSocket* socket : sockets) socket->flush();
    stagedRun_.end();
    // After the writes: what a reader could take has left the queues.
    budget_.shedIfOver();
    writeLogLines();
}

// Each socket's first write of the turn, when its whole queue fits in one
// buffer, goes out in one submission with the others'. A broadcast's frames
// are staged once and every recipient's send points at them.
namespace {

// TLS sends are submitted in batches this large at most.
constexpr std::size_t secureSendsPerSubmission = 16;

}  // namespace

void LoopContext::writeTogether(const std::vector<CorkedSocket*>& sockets) {
    if (sockets.size() < 2 || ringRefused_)
        return;
    if (!ring_ && !(ring_ = SendRing::open(scratch_->staging))) {
        ringRefused_ = true;
        return;
    }
    std::array<CorkedSocket*, SendRing::entries> submitted;
    std::array<std::size_t, SendRing::entries> written;
    std::size_t count = 0;
    const auto submit = [&] {
        const bool usable = ring_->submit(written);
        for (std::size_t i = 0; i < count; ++i)
            if (written[i] > 0)
                submitted[i]->consume(written[i]);
        count = 0;
        return usable;
    };
    bool usable = true;
    std::size_t sealedInBatch = 0;
    for (CorkedSocket* socket : sockets) {
        if (!socket->canWriteNow() || !socket->seal())
            continue;  // a TLS failure is met by the socket's own flush
        // Larger than the room left and than what is staged already: it
        // cannot be one buffer.
        if (!socket->fitsOneBuffer(std::max(ring_->stage().size(), stagedRun_.bytes())))
            continue;
        std::array<asio::const_buffer, 2> buffers;
        if (socket->gather(buffers, ring_->stage()) != 1)
            continue;
        submitted[ring_->add(socket->tcp().native_handle(), buffers[0])] = socket;
        ++count;
        // Sealing takes time per recipient: the first ones' records leave
        // while the rest are sealed, rather than all at the end.
        sealedInBatch += socket->isSecure();
        if (ring_->full() || sealedInBatch >= secureSendsPerSubmission) {
            sealedInBatch = 0;
            usable = submit();
            // The next submission stages from the start of the arena again.
            stagedRun_.forget();
            if (!usable)
                break;
        }
    }
    if (!usable || !submit()) {
        // Closing the ring drops whatever it did not submit; the sockets'
        // own writes take it from here, now and for good.
        ringRefused_ = true;
        ring_.reset();
    }
}

void LoopContext::collectDevLog() {
    devLogCollector = this;
}

LoopContext* LoopContext::collectingDevLogHere() noexcept {
    if (devLogCollector && devLogCollector->loop_.get_executor().running_in_this_thread())
        return devLogCollector;
    return nullptr;
}

void LoopContext::writeCollectedDevLog() {
    if (devLogCollector)
        devLogCollector->log_.write(SIZE_MAX);
}

void LoopContext::lendToLog(std::shared_ptr<const void> owner, std::string_view bytes) noexcept {
    logOwner_ = std::move(owner);
    logLent_ = bytes;
}

void LoopContext::addLogLine(std::string_view line) {
    // A line within what is lent is kept alive by its owner, not copied.
    const std::less<const char*> before;
    const bool lent = !before(line.data(), logLent_.data()) &&
                      !before(logLent_.data() + logLent_.size(), line.data() + line.size());
    log_.add(line, lent ? logOwner_ : nullptr);
    if (log_.due())
        return writeLogLines();
    scheduleFlush();
}

void LoopContext::writeLogLines() {
    if (log_.write(logBytesPerTurn))
        scheduleFlush();
}

}  // namespace vesk::detail
