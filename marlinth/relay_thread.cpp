#include "relay_thread.hpp"

#include <exception>
#include <string>

#include "detail/output.hpp"

namespace marlinth {

RelayThread::RelayThread() : work_(context_.get_executor()), thread_([this] { run(); }) {}

RelayThread::~RelayThread() {
    stop();
}

void RelayThread::stop() {
    if (!thread_.joinable())
        return;
    work_.reset();
    context_.stop();
    thread_.join();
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
