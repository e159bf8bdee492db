#include "loop/loop_context.hpp"

#include <cstdint>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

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
      writeShare_(budget_, *scratch_, [this] { scheduleFlush(); }),
      turnFlush_(writeShare_),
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

void LoopContext::scheduleFlush() {
    if (!flushPosted_) {
        flushPosted_ = true;
        asio::post(loop_, [this] { endTurn(); });
    }
}

void LoopContext::endTurn() {
    flushPosted_ = false;
    turnFlush_.run();
    writeLogLines();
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
