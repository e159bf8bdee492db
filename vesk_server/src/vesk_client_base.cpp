/*
 * Joins one connection to its host's handlers: incoming text is read as an envelope and passed to
 * the handler for its event, while outgoing events are framed and queued on the connection.
 * Receiving and the socket end separately, in either order, and the disconnect callback waits for
 * both.
 */
#include "vesk/vesk_client_base.hpp"

#include <stdexcept>

#include "detail/client_connection.hpp"
#include "detail/envelope.hpp"
#include "detail/frame.hpp"

namespace vesk {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

VeskClient::VeskClient(ConstructionKey, detail::Socket socket, int windowBits,
                       AdapterRegistry& adaptersByTypeName, detail::EventNames& eventNames)
    : connection_(std::move(socket), windowBits, *this),
      id_(detail::ClientId::draw()),
      handlersByEvent_(eventNames),
      adaptersByTypeName_(adaptersByTypeName) {}

VeskClient::~VeskClient() = default;

std::shared_ptr<VeskClient> VeskClient::create(detail::PendingUpgrade&& upgrade,
                                               AdapterRegistry& adaptersByTypeName,
                                               detail::EventNames& eventNames) {
    // One allocation for the client, its connection and its reference count.
    auto client =
        std::make_shared<VeskClient>(ConstructionKey(), std::move(upgrade.socket),
                                     upgrade.answer.serverWindowBits, adaptersByTypeName, eventNames);
    // Started only after make_shared returns: endIfDone calls shared_from_this, which throws while
    // no shared_ptr owns the client.
    client->connection_.start(std::move(upgrade.answer.text), std::move(upgrade.early));
    return client;
}

void VeskClient::receivingEnded() {
    receivingEnded_ = true;
    endIfDone();
}

void VeskClient::socketClosed() {
    socketClosed_ = true;
    endIfDone();
}

// disconnectCallback is read only now: it may have been replaced meanwhile.
void VeskClient::endIfDone() {
    if (receivingEnded_ && socketClosed_) {
        // Called through a copy, so a callback that assigns disconnectCallback anew does not
        // destroy the function it is running in.
        auto callback = disconnectCallback;
        callback(shared_from_this());
    }
}

void VeskClient::dispatch(std::string_view text) {
    const detail::Envelope envelope(text);
    // An orphaned client's text is still parsed and counted; only the handler call is skipped.
    ++eventsIn_;
    if (!orphaned_)
        handlersByEvent_.call(envelope.event(), EventData(envelope));
}

void VeskClient::storeHandler(std::string event, Handler handler) {
    handlersByEvent_.store(std::move(event), std::move(handler));
}

// The callback becomes one that does nothing, not an empty one, because endIfDone calls it
// unchecked.
void VeskClient::orphan() noexcept {
    orphaned_ = true;
    disconnectCallback = [](const std::shared_ptr<VeskClient>&) {};
}

void VeskClient::sendText(std::string_view event, std::string_view data) {
    if (connection_.sendingClosed())
        throw std::logic_error("send on a closed connection");
    const auto message = detail::makeTextMessage(connection_.budget(), detail::EnvelopeText(event, data));
    // The queue can still refuse the message; then it goes uncounted and the caller is not told.
    if (connection_.queue(message) == detail::QueueResult::queued)
        ++eventsOut_;
}

// Unlike sendText this does not throw on a closed connection, so one closing recipient cannot
// interrupt a broadcast.
void VeskClient::queueEncoded(const detail::Outgoing& message) noexcept {
    if (connection_.queue(message) == detail::QueueResult::queued)
        ++eventsOut_;
}

void VeskClient::close() noexcept {
    connection_.closeSending();
}

void VeskClient::goAway() noexcept {
    connection_.closeSending(detail::closeGoingAway);
}

void VeskClient::dropConnection() {
    connection_.drop();
}

tcp::endpoint VeskClient::remoteEndpoint() const noexcept {
    return connection_.remoteEndpoint();
}

}  // namespace vesk
