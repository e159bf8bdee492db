#include "support/relay_fixture.hpp"

#include <thread>

#include "server/listening_server.hpp"
#include "vesk/dev_log.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace marlinth::test {

RelayFixture::RelayFixture() {
    // Installed before the server is created, so that lines logged during its startup are kept
    // too.
    vesk::setDevLogSink([this](std::string_view line) {
        std::lock_guard lock(logMutex_);
        logLines_.emplace_back(line);
    });
    loop_ = std::make_unique<RelayLoop>();
    server_ =
        loop_->run(vesk::detail::createServerOn({boost::asio::ip::make_address("127.0.0.1"), 0}));
    port_ = onRelay([this] { return server_->localEndpoint().port(); });
}

RelayFixture::~RelayFixture() {
    detachCallbacks();
    // The server is released on its loop while that loop still exists; the sink is removed last
    // because it writes to this fixture's members.
    onRelay([this] { server_.reset(); });
    loop_.reset();
    vesk::setDevLogSink(nullptr);
}

void RelayFixture::detachCallbacks() {
    onRelay([this] {
        server_->connectCallback = [](const auto&) {};
        server_->disconnectCallback = [](const auto&) {};
    });
}

bool RelayFixture::eventually(std::function<bool()> condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so even a zero timeout gets one try.
        if (onRelay(condition))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<std::string> RelayFixture::logLines() {
    std::lock_guard lock(logMutex_);
    return logLines_;
}

}  // namespace marlinth::test
