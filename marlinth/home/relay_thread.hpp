#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace marlinth {

// The relay's one loop and the one thread that runs it, beside Qt's thread.
// Everything of the relay and its host runs there; other threads only post.
class RelayThread {
public:
    RelayThread();   // the loop runs, idle, once this returns
    ~RelayThread();  // stop(), then the loop's pending work is destroyed unrun
    RelayThread(const RelayThread&) = delete;
    RelayThread& operator=(const RelayThread&) = delete;

    boost::asio::io_context& context() noexcept { return context_; }

    // Stops the loop, abandoning what it was waiting for, and joins its thread.
    // Returns at once if already stopped; never from the loop's own thread.
    void stop();

    // Runs goodbye on the loop, waits until it calls the completion it is
    // given (a second past bound at most), then stop().
    void stopAfter(std::function<void(std::function<void()> done)> goodbye,
                   std::chrono::milliseconds bound);

private:
    void run();

    boost::asio::io_context context_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace marlinth
