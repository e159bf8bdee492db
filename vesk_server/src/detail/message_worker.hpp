#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "detail/net.hpp"

namespace vesk::detail {

class LargeMessage;

// The thread beside a loop that prepares the loop's large messages, so that
// none holds the loop for as long as it takes to check: one at a time, in
// the order given, the next only once the last one's owner has been told on
// the loop (so no more than one is ever inflated and written anew at once).
// The thread is started by the first such message.
class MessageWorker {
public:
    explicit MessageWorker(asio::io_context& loop) : loop_(loop) {}
    ~MessageWorker() { shutdown(); }
    MessageWorker(const MessageWorker&) = delete;
    MessageWorker& operator=(const MessageWorker&) = delete;

    // Prepares message on the worker thread, then calls done on the loop.
    void submit(std::shared_ptr<LargeMessage> message, std::function<void()> done);
    // The loop is going: waits for the message under way; what waits is dropped.
    void shutdown() noexcept;

private:
    void startNext();

    asio::io_context& loop_;
    std::unique_ptr<asio::thread_pool> thread_;
    std::deque<std::pair<std::shared_ptr<LargeMessage>, std::function<void()>>> waiting_;
    bool busy_ = false;
    bool stopped_ = false;
};

}  // namespace vesk::detail
