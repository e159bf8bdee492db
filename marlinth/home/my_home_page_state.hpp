#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/connected_clients.hpp"
#include "core/host_address.hpp"
#include "core/relay_host.hpp"
#include "vesk/vesk_server_base.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace marlinth {

// What the home screen shows, worked out from the host state alone.
struct HomeScreenContent {
    std::string address = "null";     // the host address, or "null" while none is known
    bool anyClientConnected = false;  // shows "true" under the address

    friend bool operator==(const HomeScreenContent&, const HomeScreenContent&) = default;
};

// The step of the start sequence that failed, which decides what the user is told.
enum class StartStep { listingInterfaces, creatingServer };

// Why the relay is not running: a sentence for the user and the technical
// reason for the error line.
struct StartFailure {
    std::string message;  // e.g. "Port 3456 is already in use by another program."
    std::string detail;   // e.g. "bind 0.0.0.0:3456: Address already in use"
};

StartFailure describeStartFailure(StartStep step, const std::exception_ptr& error);

// The screen as the host sees it. Called on the relay's loop; an implementation
// hands copies to its own thread and returns.
class HomeScreen {
public:
    virtual ~HomeScreen() = default;
    // Marks the screen for rebuilding with content; drawing happens later.
    virtual void requestRedraw(HomeScreenContent content) = 0;
    // The start sequence failed and the relay is not running.
    virtual void reportStartFailure(StartFailure failure) = 0;
};

// The window host: follows the relay's clients for the screen. Everything it
// does runs on the relay's loop, one step at a time.
class MyHomePageState {
public:
    // The machine's interfaces in the platform's order; throws when the
    // listing fails.
    using InterfaceLister = std::function<std::vector<NetworkInterface>()>;
    using ServerFactory =
        std::function<boost::asio::awaitable<std::shared_ptr<vesk::VeskServer>>()>;

    MyHomePageState(
        HomeScreen& screen, InterfaceLister listInterfaces,
        ServerFactory createServer = [] { return vesk::Vesk::createServer(); });
    // Releases the server's hold on this state. Only on the relay's loop, or
    // once the loop has stopped for good.
    ~MyHomePageState();
    MyHomePageState(const MyHomePageState&) = delete;
    MyHomePageState& operator=(const MyHomePageState&) = delete;

    // Starts the start sequence on the calling loop (the first call only) and
    // returns at its first wait: looks the address up, stores it, requests a
    // redraw, creates the server and installs its connect callback and then
    // its disconnect callback. A failure ends the sequence and goes to the
    // screen's reportStartFailure.
    void start(const boost::asio::any_io_executor& executor);

    // Has the relay say goodbye to every device (see VeskServer::goAway);
    // done runs once all have left, at once when no relay runs.
    void goAway(std::chrono::milliseconds bound, std::function<void()> done);

    HomeScreenContent content() const;
    const ConnectedClients& connectedClients() const { return relayHost_->connectedClients(); }
    const std::optional<std::string>& hostAddress() const { return hostAddress_; }

private:
    boost::asio::awaitable<void> startSequence();
    boost::asio::awaitable<std::optional<std::string>> printIps();
    void requestRedraw();

    HomeScreen& screen_;
    InterfaceLister listInterfaces_;
    ServerFactory createServer_;
    // Follows the server's clients; every change of the list is redrawn.
    std::shared_ptr<RelayHost> relayHost_;
    std::optional<std::string> hostAddress_;
    bool started_ = false;
    StartStep step_ = StartStep::listingInterfaces;
    // Kept for the host's life; the callbacks hold it only weakly.
    std::shared_ptr<vesk::VeskServer> server_;
};

}  // namespace marlinth
