/*
 * Keeps one io_context running on a thread of its own from construction until stop(); the work
 * guard holds an idle loop open. stopAfter() first posts a farewell to that loop and waits a
 * limited time for it.
 */
#include "home/relay_thread.hpp"

#include <exception>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "vesk/dev_log.hpp"

namespace marlinth {

RelayThread::RelayThread() : work_(context_.get_executor()), thread_([this] { run(); }) {}

RelayThread::~RelayThread() {
    stop();
}

void RelayThread::stop() {
    // False once joined, which makes the destructor's call harmless after an explicit stop().
    if (!thread_.joinable())
        return;
    work_.reset();
    context_.stop();
    thread_.join();
}

void RelayThread::stopAfter(std::function<void(std::function<void()> done)> goodbye,
                            std::chrono::milliseconds bound) {
    if (thread_.joinable()) {
        // Shared, because the completion may still be called after the wait below has given up.
        auto gone = std::make_shared<std::promise<void>>();
        boost::asio::post(context_, [gone, goodbye = std::move(goodbye)] {
            goodbye([gone] { gone->set_value(); });
        });
        // A bound of 5 s waits 6 s at most.
        gone->get_future().wait_for(bound + std::chrono::seconds(1));
    }
    stop();
}

void RelayThread::run() {
    // Every top-level coroutine reports its own failure; should a handler throw
    // all the same, the loop resumes rather than dropping every connection.
    for (;;) {
        try {
            context_.run();
            return;
        } catch (const std::exception& e) {
            vesk::devLog(std::string("relay loop: ") + e.what());
        } catch (...) {
            vesk::devLog("relay loop: unknown failure");
        }
    }
}

}  // namespace marlinth
