// VeskServer's members (vesk/vesk_server_base.hpp). Each server is the face
// of a listener and hands its calls to it, so they live here, above the
// listener, rather than in a source of their own that would include it from
// below.

#include "connection/client_connection.hpp"
#include "json/envelope.hpp"
#include "server/listening_server.hpp"
#include "vesk/vesk_server_base.hpp"
#include "ws/frame.hpp"

namespace vesk {

// Every server is the face of a listener: only ListeningServer derives.
detail::ListeningServer& VeskServer::listener() noexcept {
    return static_cast<detail::ListeningServer&>(*this);
}

const detail::ListeningServer& VeskServer::listener() const noexcept {
    return static_cast<const detail::ListeningServer&>(*this);
}

void VeskServer::setSendBudget(std::size_t bytes) noexcept {
    listener().sendBudget().setBudget(bytes);
}

std::size_t VeskServer::unsentBytes() const noexcept {
    return listener().sendBudget().heldBytes();
}

void VeskServer::setMaxMessageBytes(std::size_t bytes) noexcept {
    listener().setMaxMessageBytes(bytes);
}

void VeskServer::setReceiveBudget(std::size_t bytes) noexcept {
    listener().receiveBudget().setBudget(bytes);
}

std::size_t VeskServer::receivingBytes() const noexcept {
    return listener().receiveBudget().heldBytes();
}

void VeskServer::setAllowedOrigins(std::vector<std::string> origins) {
    listener().setAllowedOrigins(std::move(origins));
}

void VeskServer::setDeviceKeys(std::shared_ptr<const DeviceKeys> keys) {
    listener().setDeviceKeys(std::move(keys));
}

void VeskServer::setTlsCredentials(std::shared_ptr<const TlsCredentials> credentials) {
    listener().setTlsCredentials(std::move(credentials));
}

void VeskServer::setRequireTls(bool required) noexcept {
    listener().setRequireTls(required);
}

void VeskServer::goAway(std::chrono::milliseconds bound, std::function<void()> whenGone) {
    listener().goAway(bound, std::move(whenGone));
}

TcpEndpoint VeskServer::localEndpoint() const {
    return listener().localEndpoint();
}

// With no recipient nothing is written, so nothing can fail.
void VeskServer::broadcastValue(const VeskClient& sender, std::string_view event,
                                const boost::json::value& data) {
    const std::size_t others = clientsById_.size() - (clientsById_.contains(sender.id()) ? 1 : 0);
    if (others > 0)
        broadcastText(sender, event, detail::writeJson(data));
}

void VeskServer::broadcastText(const VeskClient& sender, std::string_view event,
                               std::string_view data) {
    // Framed once, for the first recipient, and shared by all of them; a
    // large message that is passed on as it came is not even copied.
    detail::Outgoing message;
    clientsById_.forEach([&](const std::shared_ptr<VeskClient>& client) {
        if (client.get() == &sender)
            return;
        auto& recipient = static_cast<detail::ClientConnection&>(*client);
        if (!message) {
            detail::SendBudget& budget = listener().sendBudget();
            message = static_cast<const detail::ClientConnection&>(sender).relayedAsItCame(
                budget, event, data);
            if (!message)
                message = detail::makeTextMessage(budget, detail::EnvelopeText(event, data));
        }
        recipient.queue(message);
    });
}

}  // namespace vesk
