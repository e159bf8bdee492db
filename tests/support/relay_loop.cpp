/*
 * Keeps run() going on its own thread by a work guard, and stops it before joining.
 */
#include "support/relay_loop.hpp"

namespace marlinth::test {

RelayLoop::RelayLoop()
    : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

RelayLoop::~RelayLoop() {
    work_.reset();
    context_.stop();
    thread_.join();
}

}  // namespace marlinth::test
