#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "vesk/client_table.hpp"
#include "vesk/device_keys.hpp"
#include "vesk/tcp_endpoint.hpp"
#include "vesk/tls_credentials.hpp"
#include "vesk/vesk_client_base.hpp"
#include "vesk/vesk_type.hpp"

namespace vesk {

namespace detail {
class ListeningServer;
}

// The listening relay: upgrades every valid request to a VeskClient, keeps the
// clients by id in connect order and tells its host about arrivals and
// departures. Lives on the relay's loop; it is never stopped.
//
// Only the library makes servers: each is the public face of the listener
// it runs (detail::ListeningServer), made by Vesk::createServer.
class VeskServer : public std::enable_shared_from_this<VeskServer> {
public:
    using ClientCallback = VeskClient::ClientCallback;
    using ClientsById = ClientTable<VeskClient>;

    VeskServer(const VeskServer&) = delete;
    VeskServer& operator=(const VeskServer&) = delete;

    // Read at the moment of each call; replaceable at any time.
    ClientCallback connectCallback = [](const std::shared_ptr<VeskClient>&) {};
    ClientCallback disconnectCallback = [](const std::shared_ptr<VeskClient>&) {};

    // Queues {"event":event,"data":data} on every registered client whose id
    // differs from the sender's, in connect order, and returns. The envelope is
    // written once for all; EventData goes out as its text, every number as
    // it came. Throws, sending nothing, when data cannot be written as JSON.
    // A recipient that is closing, or that is closed on the way for falling
    // behind, is skipped; the others still receive.
    template <class Payload = EventData>
    void broadcastFrom(const VeskClient& sender, std::string_view event, const Payload& data);

    const ClientsById& clientsById() const noexcept { return clientsById_; }

    // What the relay's loop may hold for all its peers together, written for
    // them and not yet sent, before it closes those furthest behind (1008).
    void setSendBudget(std::size_t bytes) noexcept;
    // What it holds now: each message once, however many peers it is for.
    std::size_t unsentBytes() const noexcept;

    // The largest message a device may send (64 MiB by default); a larger
    // one closes its connection with 1009. Applies to the connections
    // accepted from then on.
    void setMaxMessageBytes(std::size_t bytes) noexcept;
    // What the relay's loop may hold of messages still arriving, for all its
    // peers together (256 MiB by default). One message's cap of it is kept
    // for decompressing; a device whose message finds no room is not read
    // (its sender waits) until room is freed, in order of asking.
    void setReceiveBudget(std::size_t bytes) noexcept;
    // What it holds now of messages still arriving.
    std::size_t receivingBytes() const noexcept;

    // The Origins whose upgrades are taken; empty (the default) takes any.
    // A request without Origin always passes, one with another gets 403.
    // Applies to the connections accepted from then on.
    void setAllowedOrigins(std::vector<std::string> origins);

    // The keys that admit a device; null (the default) admits every one.
    // With keys, an upgrade is taken only if it carries a listed key, as its
    // path ("/KEY"), its query ("?key=KEY") or "Authorization: Bearer KEY"
    // (every form given naming the same key); any other gets "401
    // Unauthorized". Applies to the connections accepted from then on; an
    // open connection whose entry (name and key) is not in the new list is
    // closed with 1008 "device key revoked". Null closes none.
    void setDeviceKeys(std::shared_ptr<const DeviceKeys> keys);

    // The certificate and key for wss://; null (the default) serves ws://
    // only. With them the port serves both, told apart by a connection's
    // first byte (a TLS record starts with 0x16), so devices can move over
    // one at a time. Applies to the connections accepted from then on; open
    // ones keep the credentials they were accepted with.
    void setTlsCredentials(std::shared_ptr<const TlsCredentials> credentials);
    // With credentials: a plain request gets "403 Forbidden" and is closed.
    void setRequireTls(bool required) noexcept;

    // Stops the relay cleanly: accepts no more connections (upgrades still
    // on their way are refused with 503), and has every client send what is
    // queued for it and then a close frame with 1001 (going away). Clients
    // that have not finished their closing handshake within bound are
    // dropped. whenGone runs once every client has left (at once when there
    // is none), on the loop; connect and disconnect callbacks run as usual.
    void goAway(std::chrono::milliseconds bound, std::function<void()> whenGone);

    TcpEndpoint localEndpoint() const;

protected:
    VeskServer() = default;
    // Its clients stay connected but are orphaned: they dispatch nothing more
    // and call back no one, so nothing of theirs refers to a server gone.
    ~VeskServer() = default;

    ClientsById clientsById_;
    AdapterRegistry adaptersByTypeName_;

private:
    detail::ListeningServer& listener() noexcept;
    const detail::ListeningServer& listener() const noexcept;

    void broadcastValue(const VeskClient& sender, std::string_view event,
                        const boost::json::value& data);
    void broadcastText(const VeskClient& sender, std::string_view event, std::string_view data);
};

template <class Payload>
void VeskServer::broadcastFrom(const VeskClient& sender, std::string_view event,
                               const Payload& data) {
    if constexpr (std::is_same_v<Payload, EventData>) {
        broadcastText(sender, event, data.text());  // the raw data: never adapted
    } else {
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
}

}  // namespace vesk
