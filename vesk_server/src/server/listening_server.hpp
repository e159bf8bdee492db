#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection/client_connection.hpp"
#include "connection/handler_table.hpp"
#include "io/dead_peer.hpp"
#include "limits/send_budget.hpp"
#include "net.hpp"
#include "vesk/vesk_server_base.hpp"

namespace vesk::detail {

// Vesk::createServer on any endpoint, for tests (port 0 picks a free one),
// with adjustable dead-peer detection.
asio::awaitable<std::shared_ptr<VeskServer>> createServerOn(tcp::endpoint endpoint,
                                                            DeadPeerDetection detection = {});

// The VeskServer that the host sees, and its listener: accepts connections,
// has each opening request read, and registers each upgraded client.
class ListeningServer final : public VeskServer {
public:
    // Makes the server on a bound, listening acceptor and starts accepting.
    static std::shared_ptr<ListeningServer> start(tcp::acceptor acceptor,
                                                  DeadPeerDetection detection);
    ~ListeningServer();

    SendBudget& sendBudget() noexcept { return sendBudget_; }
    const SendBudget& sendBudget() const noexcept { return sendBudget_; }
    ReceiveBudget& receiveBudget() noexcept { return receiveBudget_; }
    const ReceiveBudget& receiveBudget() const noexcept { return receiveBudget_; }
    void setMaxMessageBytes(std::size_t bytes) noexcept;
    void setAllowedOrigins(std::vector<std::string> origins);
    void setDeviceKeys(std::shared_ptr<const DeviceKeys> keys);
    void setTlsCredentials(std::shared_ptr<const TlsCredentials> credentials) {
        if (credentials && !admission_.tlsRefusals)
            admission_.tlsRefusals = std::make_shared<RefusalLog>();
        admission_.tls = std::move(credentials);
    }
    void setRequireTls(bool required) noexcept { admission_.requireTls = required; }
    void goAway(std::chrono::milliseconds bound, std::function<void()> whenGone);
    tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

private:
    ListeningServer(tcp::acceptor acceptor, DeadPeerDetection detection);

    asio::awaitable<void> handleServer();
    void handleAccepted(Socket&& socket);
    void handleClient(PendingUpgrade&& upgrade);
    void onConnect(const std::shared_ptr<ClientConnection>& client);
    void hookDisconnect(const std::shared_ptr<ClientConnection>& client);
    void leaveIfEmpty();
    std::shared_ptr<ListeningServer> self();

    tcp::acceptor acceptor_;
    DeadPeerDetection deadPeerDetection_;
    Admission admission_;
    SendBudget& sendBudget_;        // the loop's
    ReceiveBudget& receiveBudget_;  // the loop's
    std::size_t maxMessageBytes_ = ReceiveBudget::defaultMessageBytes;
    EventNames eventNames_;
    bool goneAway_ = false;
    std::function<void()> whenGone_;  // until every client has left
    std::unique_ptr<asio::steady_timer> goAwayBound_;
};

}  // namespace vesk::detail
