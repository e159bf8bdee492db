#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "vesk/event_data.hpp"
#include "vesk/event_handler.hpp"
#include "vesk/tcp_endpoint.hpp"
#include "vesk/vesk_type.hpp"

namespace vesk {

namespace detail {
class ClientConnection;
}

// One accepted WebSocket peer: its identifier, its handlers by event name, the
// receive loop that dispatches its envelopes one at a time, and its send queue.
// Lives on the relay's loop; no member may be called from another thread.
//
// Only the library makes clients: each is the public face of the
// connection it runs (detail::ClientConnection), made by the server.
class VeskClient : public std::enable_shared_from_this<VeskClient> {
public:
    using Handler = EventHandler<EventData>;
    using ClientCallback = std::function<void(const std::shared_ptr<VeskClient>&)>;

    VeskClient(const VeskClient&) = delete;
    VeskClient& operator=(const VeskClient&) = delete;

    // The random version-4 UUID drawn for this connection; never changes,
    // and lives as long as the client.
    std::string_view id() const noexcept;

    // Stores handler for event, replacing any earlier one. Each message goes to
    // the handler that the table holds when that message is handled. The
    // handler takes the data as it arrived (EventData), its decoded value
    // (boost::json::value), or a payload type that has an adapter.
    template <class Payload = EventData, std::invocable<const Payload&> F>
    void onEvent(std::string event, F handler);

    // Queues one envelope and returns; the network write happens later.
    // EventData goes out as its text, every number as it came. Throws when
    // the data cannot be written as JSON or after close().
    template <class Payload = EventData>
    void send(std::string_view event, const Payload& data);

    // Queues a close frame (no status, no reason) after everything already
    // queued. Never throws; later sends throw. The connection is done, and
    // disconnectCallback runs, once the closing has finished.
    void close() noexcept;

    // Says goodbye: like close(), with status 1001 (going away).
    void goAway() noexcept;
    // Ends the connection at once, without a close frame, dropping what is queued.
    void dropConnection();

    // What an operator needs to recognise the device: its address and port
    // (unspecified once the socket is closed), when it connected, and how
    // many envelopes it has sent and been sent.
    TcpEndpoint remoteEndpoint() const noexcept;
    std::chrono::system_clock::time_point connectedAt() const noexcept;
    std::uint64_t eventsIn() const noexcept;
    std::uint64_t eventsOut() const noexcept;
    // The name of the device key it was admitted with; empty when the
    // server admitted it without one.
    std::string_view deviceName() const noexcept;

    // Called once, with this client, when the connection is done; read then.
    ClientCallback disconnectCallback = [](const std::shared_ptr<VeskClient>&) {};

protected:
    explicit VeskClient(AdapterRegistry& adaptersByTypeName) noexcept
        : adaptersByTypeName_(adaptersByTypeName) {}
    ~VeskClient() = default;

private:
    detail::ClientConnection& connection() noexcept;
    const detail::ClientConnection& connection() const noexcept;

    void storeHandler(std::string event, Handler handler);
    void sendText(std::string_view event, std::string_view data);
    void sendValue(std::string_view event, const boost::json::value& data);

    AdapterRegistry& adaptersByTypeName_;
};

template <class Payload, std::invocable<const Payload&> F>
void VeskClient::onEvent(std::string event, F handler) {
    if constexpr (std::is_same_v<Payload, EventData>) {
        storeHandler(std::move(event), Handler(std::move(handler)));  // the raw data: never adapted
    } else {
        const std::string typeName = payloadTypeName<Payload>();
        if (adaptersByTypeName_.contains(typeName)) {
            storeHandler(std::move(event),
                         [this, typeName, handler = std::move(handler)](const EventData& data) {
                             const auto& adapter = adaptersByTypeName_.at(typeName);
                             handler(std::any_cast<Payload>(adapter->fromJson(data.value())));
                         });
        } else if constexpr (std::is_same_v<Payload, boost::json::value>) {
            storeHandler(std::move(event), [handler = std::move(handler)](const EventData& data) {
                handler(data.value());
            });
        } else {
            // No adapter for this payload type: every message for it fails.
            storeHandler(std::move(event), [typeName](const EventData&) {
                throw std::invalid_argument("no type adapter for payload type " + typeName);
            });
        }
    }
}

template <class Payload>
void VeskClient::send(std::string_view event, const Payload& data) {
    if constexpr (std::is_same_v<Payload, EventData>) {
        sendText(event, data.text());  // the raw data: never adapted
    } else {
        const auto adapter = adaptersByTypeName_.find(payloadTypeName<Payload>());
        if (adapter != adaptersByTypeName_.end()) {
            sendValue(event, adapter->second->toJson(std::any(data)));
        } else if constexpr (std::is_convertible_v<const Payload&, const boost::json::value&>) {
            sendValue(event, data);
        } else {
            throw std::invalid_argument("no type adapter for payload type " +
                                        payloadTypeName<Payload>());
        }
    }
}

}  // namespace vesk
