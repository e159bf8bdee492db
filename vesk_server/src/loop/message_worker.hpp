#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "net.hpp"

namespace vesk::detail {

// The thread beside a loop that does the loop's long jobs (checking a large
// message), so that none holds the loop for as long as it takes: one at a
// time, in the order given, the next only once the last one's owner has
// been told on the loop (so no more than one large message is ever inflated
// and written anew at once). The thread is started by the first job.
class MessageWorker {
public:
    explicit MessageWorker(asio::io_context& loop) : loop_(loop) {}
    ~MessageWorker() { shutdown(); }
    MessageWorker(const MessageWorker&) = delete;
    MessageWorker& operator=(const MessageWorker&) = delete;

    // Runs work on the worker thread, then done on the loop, where work is
    // dropped too (with what it holds).
    void submit(std::function<void()> work, std::function<void()> done);
    // The loop is going: waits for the message under way; what waits is dropped.
    void shutdown() noexcept;

private:
    void startNext();

    asio::io_context& loop_;
    std::unique_ptr<asio::thread_pool> thread_;
    std::deque<std::pair<std::function<void()>, std::function<void()>>> waiting_;
    bool busy_ = false;
    bool stopped_ = false;
};

}  // namespace vesk::detail
