#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include "detail/client_table.hpp"
#include "detail/dead_peer.hpp"
#include "vesk_client_base.hpp"
#include "vesk_type.hpp"

namespace vesk {

class Vesk;
namespace detail {
boost::asio::awaitable<std::shared_ptr<VeskServer>> createServerOn(
    boost::asio::ip::tcp::endpoint endpoint, DeadPeerDetection detection);
}

// The listening relay: upgrades every valid request to a VeskClient, keeps the
// clients by id in connect order and tells its host about arrivals and
// departures. Lives on the relay's loop; it is never stopped.
class VeskServer : public std::enable_shared_from_this<VeskServer> {
public:
    using ClientCallback = VeskClient::ClientCallback;
    using ClientsById = detail::ClientTable<VeskClient>;

    // Read at the moment of each call; replaceable at any time.
    ClientCallback connectCallback = [](const std::shared_ptr<VeskClient>&) {};
    ClientCallback disconnectCallback = [](const std::shared_ptr<VeskClient>&) {};

    // Queues {"event":event,"data":data} on every registered client whose id
    // differs from the sender's, in connect order, and returns. The envelope is
    // written once for all. Throws, sending nothing, when data cannot be
    // written as JSON. A client that is already closing is skipped.
    template <class Payload = boost::json::value>
    void broadcastFrom(const VeskClient& sender, std::string_view event, const Payload& data);

    const ClientsById& clientsById() const noexcept { return clientsById_; }

    // Its clients stay connected but are orphaned: they dispatch nothing more
    // and call back no one, so nothing of theirs refers to a server gone.
    ~VeskServer();
    boost::asio::ip::tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

private:
    friend boost::asio::awaitable<std::shared_ptr<VeskServer>> detail::createServerOn(
        boost::asio::ip::tcp::endpoint endpoint, detail::DeadPeerDetection detection);

    VeskServer(boost::asio::ip::tcp::acceptor acceptor, detail::DeadPeerDetection detection);
    // Makes the server on a bound, listening acceptor and starts accepting.
    static std::shared_ptr<VeskServer> fromServer(boost::asio::ip::tcp::acceptor acceptor,
                                                  detail::DeadPeerDetection detection);

    boost::asio::awaitable<void> handleServer();
    void handleClient(detail::PendingUpgrade&& upgrade);
    void onConnect(const std::shared_ptr<VeskClient>& client);
    void onDisconnect(const std::shared_ptr<VeskClient>& client);
    void broadcastValue(const VeskClient& sender, std::string_view event,
                        const boost::json::value& data);

    boost::asio::ip::tcp::acceptor acceptor_;
    detail::DeadPeerDetection deadPeerDetection_;
    ClientsById clientsById_;
    AdapterRegistry adaptersByTypeName_;
    detail::EventNames eventNames_;
};

template <class Payload>
void VeskServer::broadcastFrom(const VeskClient& sender, std::string_view event,
                               const Payload& data) {
    const auto adapter = adaptersByTypeName_.find(payloadTypeName<Payload>());
    if (adapter != adaptersByTypeName_.end()) {
        broadcastValue(sender, event, adapter->second->toJson(std::any(data)));
    } else if constexpr (std::is_convertible_v<const Payload&, const boost::json::value&>) {
        broadcastValue(sender, event, data);
    } else {
        throw std::invalid_argument("no type adapter for payload type " +
                                    payloadTypeName<Payload>());
    }
}

}  // namespace vesk
