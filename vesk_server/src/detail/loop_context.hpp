#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detail/log_backlog.hpp"
#include "detail/loop_scratch.hpp"
#include "detail/memory_give_back.hpp"
#include "detail/message_worker.hpp"
#include "detail/net.hpp"
#include "detail/receive_budget.hpp"
#include "detail/send_budget.hpp"
#include "detail/staged_run.hpp"

namespace vesk::detail {

class CorkedSocket;
class SendRing;

// Everything one event loop lends its connections, in one place: the
// scratch space that reads land in and writes are gathered in, the send and
// receive budgets, the giving back of freed memory, the turn's flush with
// its staged run and send ring, the worker thread that checks large
// messages, and the developer log's batch. One per
// io_context (an Asio service), so it lives as long as the loop, and a
// connection finds it from its socket's executor.
//
// Once per turn of the loop, after the turn's input is handled, it writes
// out every socket that has something queued, then holds the loop to its
// send budget, then writes the log lines that the turn produced.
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
    StagedRun& stagedRun() noexcept { return stagedRun_; }
    MessageWorker& worker() noexcept { return worker_; }

    // socket has something to write: it is flushed at the end of this turn.
    void flushAtEndOfTurn(CorkedSocket& socket);
    // socket is going away while listed for the flush.
    void forget(CorkedSocket& socket);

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
    void flushAll();
    void writeTogether(const std::vector<CorkedSocket*>& sockets);
    void writeLogLines();

    asio::io_context& loop_;
    MemoryGiveBack giveBack_;
    SendBudget budget_;
    ReceiveBudget receiveBudget_;
    std::unique_ptr<LoopScratch> scratch_;
    StagedRun stagedRun_;
    MessageWorker worker_;
    std::vector<CorkedSocket*> due_;  // the sockets to flush at the end of this turn
    bool flushPosted_ = false;
    std::unique_ptr<SendRing> ring_;  // made when a turn first has several sockets to write
    bool ringRefused_ = false;        // the system gives none: every write goes alone
    LogBacklog log_;
    std::shared_ptr<const void> logOwner_;
    std::string_view logLent_;
};

}  // namespace vesk::detail
