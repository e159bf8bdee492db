#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/output_capture.hpp"
#include "support/relay_loop.hpp"
#include "support/ws_peer.hpp"
#include "vesk/vesk_server_base.hpp"

namespace marlinth::test {

// A relay server on 127.0.0.1 (a free port) run by its own loop thread, with
// the developer log and the "Error:" lines captured.
class RelayFixture : public ::testing::Test {
protected:
    RelayFixture();
    ~RelayFixture() override;

    unsigned short port() const { return port_; }
    WsPeer connectPeer(PeerOptions options = {}) { return WsPeer(port_, std::move(options)); }

    // Runs fn on the relay's loop and returns its result.
    template <class F>
    auto onRelay(F fn) {
        return loop_->onRelay(std::move(fn));
    }
    // Polls condition on the relay's loop until it holds or the timeout passes.
    bool eventually(std::function<bool()> condition,
                    std::chrono::milliseconds timeout = defaultTimeout);

    // Gives the server do-nothing callbacks. A fixture whose callbacks touch its
    // own members calls this first in its destructor: clients may still leave.
    void detachCallbacks();

    std::vector<std::string> logLines();
    std::vector<std::string> errorLines() { return output_.errorLines(); }

    std::shared_ptr<vesk::VeskServer> server_;  // touched on the relay's loop only

private:
    OutputCapture output_;
    std::mutex logMutex_;
    std::vector<std::string> logLines_;
    std::unique_ptr<RelayLoop> loop_;
    unsigned short port_ = 0;
};

}  // namespace marlinth::test
