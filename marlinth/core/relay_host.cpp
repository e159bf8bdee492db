/*
 * Keeps the list of a server's connected clients and sets up relaying for each arrival. follow
 * hooks the server's two callbacks, which lead to onConnect and onDisconnect; both change the one
 * shared list before they report it.
 */
#include "core/relay_host.hpp"

#include <string>
#include <utility>

#include "core/relay_policy.hpp"
#include "vesk/dev_log.hpp"

namespace marlinth {

std::shared_ptr<RelayHost> RelayHost::create(HostReporting reporting) {
    // Plain new, as make_shared cannot reach the private constructor. A shared_ptr must own the
    // host before follow runs, or shared_from_this throws std::bad_weak_ptr.
    return std::shared_ptr<RelayHost>(new RelayHost(std::move(reporting)));
}

// report is called unchecked: an empty std::function here would throw std::bad_function_call at
// the first connect, before that client's relay handlers are attached.
RelayHost::RelayHost(HostReporting reporting) : reporting_(std::move(reporting)) {}

void RelayHost::follow(const std::shared_ptr<vesk::VeskServer>& server) {
    std::weak_ptr<vesk::VeskServer> relay = server;
    server->connectCallback = [host = shared_from_this(),
                               relay](const std::shared_ptr<vesk::VeskClient>& client) {
        // Empty only while the server is destroyed, and then it calls back no one.
        if (const auto live = relay.lock())
            host->onConnect(live, client);
    };
    server->disconnectCallback =
        [host = shared_from_this()](const std::shared_ptr<vesk::VeskClient>& client) {
            host->onDisconnect(client);
        };
}

void RelayHost::onConnect(const std::shared_ptr<vesk::VeskServer>& server,
                          const std::shared_ptr<vesk::VeskClient>& client) {
    connectedClients_.add(client);
    if (reporting_.reportBeforeConnectLine)
        reporting_.report(connectedClients_);
    vesk::devLog(vesk::clientLogName(client->id()) + " Connected!");
    if (!reporting_.reportBeforeConnectLine)
        reporting_.report(connectedClients_);
    attachRelayHandlers(server, client, reporting_.eventLog);
}

void RelayHost::onDisconnect(const std::shared_ptr<vesk::VeskClient>& client) {
    connectedClients_.remove(client);
    if (reporting_.logDisconnects)
        vesk::devLog(vesk::clientLogName(client->id()) + " Disconnected!");
    reporting_.report(connectedClients_);
}

}  // namespace marlinth
