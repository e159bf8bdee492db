// VeskClient's members (vesk/vesk_client_base.hpp). Each client is the face
// of a connection and hands its calls to it, so they live here, above the
// connection, rather than in a source of their own that would include it
// from below.

#include <stdexcept>

#include "connection/client_connection.hpp"
#include "json/envelope.hpp"
#include "vesk/vesk_client_base.hpp"

namespace vesk {

// Every client is the face of a connection: only ClientConnection derives.
detail::ClientConnection& VeskClient::connection() noexcept {
    return static_cast<detail::ClientConnection&>(*this);
}

const detail::ClientConnection& VeskClient::connection() const noexcept {
    return static_cast<const detail::ClientConnection&>(*this);
}

std::string_view VeskClient::id() const noexcept {
    return connection().id();
}

std::chrono::system_clock::time_point VeskClient::connectedAt() const noexcept {
    return connection().connectedAt();
}

std::uint64_t VeskClient::eventsIn() const noexcept {
    return connection().eventsIn();
}

std::string_view VeskClient::deviceName() const noexcept {
    const auto& key = connection().admittedWith();
    return key ? std::string_view(key->name) : std::string_view{};
}

std::uint64_t VeskClient::eventsOut() const noexcept {
    return connection().eventsOut();
}

TcpEndpoint VeskClient::remoteEndpoint() const noexcept {
    return connection().remoteEndpoint();
}

void VeskClient::storeHandler(std::string event, Handler handler) {
    connection().storeHandler(std::move(event), std::move(handler));
}

void VeskClient::sendText(std::string_view event, std::string_view data) {
    detail::ClientConnection& connection = this->connection();
    if (!connection.isOpen())
        throw std::logic_error("send on a closed connection");
    connection.queue(
        detail::makeTextMessage(connection.budget(), detail::EnvelopeText(event, data)));
}

void VeskClient::sendValue(std::string_view event, const boost::json::value& data) {
    sendText(event, detail::writeJson(data));
}

void VeskClient::close() noexcept {
    connection().close();
}

void VeskClient::goAway() noexcept {
    connection().close(detail::closeGoingAway);
}

void VeskClient::dropConnection() {
    connection().closeNow();
}

}  // namespace vesk
