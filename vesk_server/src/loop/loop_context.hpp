#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/turn_flush.hpp"
#include "io/write_share.hpp"
#include "limits/receive_budget.hpp"
#include "limits/send_budget.hpp"
#include "loop/log_backlog.hpp"
#include "loop/message_worker.hpp"
#include "memory/loop_scratch.hpp"
#include "memory/memory_give_back.hpp"
#include "net.hpp"

namespace vesk::detail {

// Everything one event loop lends its connections, in one place: the
// scratch space that reads land in and writes are gathered in, the send and
// receive budgets, the giving back of freed memory, what its sockets share
// for writing and the turn's flush, the worker thread that checks large
// messages, and the developer log's batch. One per io_context (an Asio
// service), so it lives as long as the loop, and a connection finds it from
// its socket's executor.
//
// Once per turn of the loop, after the turn's input is handled, it runs the
// turn's flush (every due socket written, the send budget held), then
// writes the log lines that the turn produced.
class LoopContext : public asio::execution_context::service {
public:
    using key_type = LoopContext;
    static inline asio::execution_context::id id;

    explicit LoopContext(asio::execution_context& context);
    ~LoopContext() override;
    static LoopContext& of(const asio::any_io_executor& executor);

    SendBudget& budget() noexcept { return budget_; }
    MemoryGiveBack& giveBack() noexcept { return giveBack_; }
    ReceiveBudget& receiveBudget() noexcept { return receiveBudget_; }
    LoopScratch& scratch() noexcept { return *scratch_; }
    WriteShare& writeShare() noexcept { return writeShare_; }
    MessageWorker& worker() noexcept { return worker_; }

    // Makes the developer log's default sink batch the lines logged on this
    // loop's thread here, written once the turn's writes are out.
    void collectDevLog();
    // The loop whose batch takes line, or null: the default sink writes at once.
    static LoopContext* collectingDevLogHere() noexcept;
    void addLogLine(std::string_view line);
    // While bytes are lent (a large message being dispatched), a huge line
    // within them is written from where it lies, owner keeping it alive.
    void lendToLog(std::shared_ptr<const void> owner, std::string_view bytes) noexcept;
    // Writes what the collecting loop still holds; on its thread, or once it has stopped.
    static void writeCollectedDevLog();

private:
    void shutdown() override;
    void scheduleFlush();
    void endTurn();
    void writeLogLines();

    asio::io_context& loop_;
    MemoryGiveBack giveBack_;
    SendBudget budget_;
    ReceiveBudget receiveBudget_;
    std::unique_ptr<LoopScratch> scratch_;
    WriteShare writeShare_;
    TurnFlush turnFlush_;
    MessageWorker worker_;
    bool flushPosted_ = false;
    LogBacklog log_;
    std::shared_ptr<const void> logOwner_;
    std::string_view logLent_;
};

}  // namespace vesk::detail
