#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "detail/client_connection.hpp"
#include "detail/client_id.hpp"
#include "detail/envelope.hpp"
#include "vesk/event_handler.hpp"
#include "detail/handler_table.hpp"
#include "detail/net.hpp"
#include "vesk/event_data.hpp"
#include "vesk/vesk_type.hpp"

namespace vesk {

class VeskServer;

// One accepted WebSocket peer: its identifier, its handlers by event name, the
// receive loop that dispatches its envelopes one at a time, and its send queue.
// Lives on the relay's loop; no member may be called from another thread.
class VeskClient : public std::enable_shared_from_this<VeskClient> {
public:
    using Handler = EventHandler<EventData>;
    using ClientCallback = std::function<void(const std::shared_ptr<VeskClient>&)>;

private:
    // Only the client's own create can make the key that its constructor takes.
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    VeskClient(ConstructionKey, detail::Socket socket, int windowBits,
               AdapterRegistry& adaptersByTypeName, detail::EventNames& eventNames);

    VeskClient(const VeskClient&) = delete;
    VeskClient& operator=(const VeskClient&) = delete;
    ~VeskClient();

    // The random version-4 UUID drawn for this connection; never changes,
    // and lives as long as the client.
    std::string_view id() const noexcept { return id_.text(); }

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
    boost::asio::ip::tcp::endpoint remoteEndpoint() const noexcept;
    std::chrono::system_clock::time_point connectedAt() const noexcept { return connectedAt_; }
    std::uint64_t eventsIn() const noexcept { return eventsIn_; }
    std::uint64_t eventsOut() const noexcept { return eventsOut_; }

    // Called once, with this client, when the connection is done; read then.
    ClientCallback disconnectCallback = [](const std::shared_ptr<VeskClient>&) {};

private:
    friend class VeskServer;
    friend class detail::ClientConnection;
    // Builds the client and starts its connection: the upgrade answer, then
    // the messages. Nothing is dispatched and the connection cannot end
    // before the caller's current step has returned.
    static std::shared_ptr<VeskClient> create(detail::PendingUpgrade&& upgrade,
                                              AdapterRegistry& adaptersByTypeName,
                                              detail::EventNames& eventNames);
    // Called by the server as it goes: no message is dispatched and no
    // callback is made after this, so handlers may refer to the server.
    void orphan() noexcept;

    // Queues an envelope framed once for many recipients. A recipient that is
    // closing, or is closed now for falling behind or for a failure of its
    // own, is skipped; the sender and the others never notice.
    void queueEncoded(const std::shared_ptr<const detail::OutgoingMessage>& message) noexcept;
    void sendText(std::string_view event, std::string_view data);

    void dispatch(std::string_view text);  // throws on any failure of the message
    // The connection's two endings; it is done, and disconnectCallback runs,
    // once both have come.
    void receivingEnded();
    void socketClosed();
    void endIfDone();
    void storeHandler(std::string event, Handler handler);

    // Ordered so that no padding goes to waste: every idle connection holds one.
    detail::ClientConnection connection_;
    detail::ClientId id_;
    bool receivingEnded_ = false;
    bool socketClosed_ = false;
    bool orphaned_ = false;
    std::chrono::system_clock::time_point connectedAt_ = std::chrono::system_clock::now();
    std::uint64_t eventsIn_ = 0;
    std::uint64_t eventsOut_ = 0;
    detail::HandlerTable<Handler> handlersByEvent_;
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
            sendText(event, detail::writeJson(adapter->second->toJson(std::any(data))));
        } else if constexpr (std::is_convertible_v<const Payload&, const boost::json::value&>) {
            sendText(event, detail::writeJson(data));
        } else {
            throw std::invalid_argument("no type adapter for payload type " +
                                        payloadTypeName<Payload>());
        }
    }
}

}  // namespace vesk
