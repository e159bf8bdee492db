/*
 * Ties a relay server to the service instance that hosts it: clients coming and going become
 * messages to that instance, and a request for the current state is answered from the same client
 * list. The list and the link to the instance sit in one shared state object, which the request
 * handler and both server callbacks keep alive. Startup returns the server with its callbacks
 * already set; stopping reports the client count before the server is told to go away.
 */
#include "core/background_service.hpp"

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "vesk/dev_log.hpp"
#include "core/relay_policy.hpp"
#include "core/utc_timestamp.hpp"

namespace marlinth {
namespace json = boost::json;

namespace {

struct HostState {
    // Weak: the instance holds our request handler, which holds this state.
    std::weak_ptr<ServiceInstance> service;
    std::vector<std::shared_ptr<vesk::VeskClient>> connectedClients;

    // Without a live instance the message is dropped silently, so server callbacks may still fire
    // after the instance is gone.
    void send(std::string_view name, json::object arguments) const {
        if (const auto instance = service.lock())
            instance->invoke(name, std::move(arguments));
    }

    void reportCount() const { send("new_count", {{"count", connectedClients.size()}}); }

    json::array nodes() const {
        json::array list;
        for (const auto& client : connectedClients) {
            const auto peer = client->remoteEndpoint();
            list.push_back(json::object{{"id", client->id()},
                                        {"address", peer.address().to_string()},
                                        {"port", peer.port()},
                                        {"connectedAt", utcTimestamp(client->connectedAt())},
                                        {"eventsIn", client->eventsIn()},
                                        {"eventsOut", client->eventsOut()}});
        }
        return list;
    }
};

}  // namespace

boost::asio::awaitable<std::shared_ptr<vesk::VeskServer>> onStart(
    std::shared_ptr<ServiceInstance> service, ServerFactory createServer) {
    auto host = std::make_shared<HostState>();
    host->service = service;
    // Registered before the server exists: a request that arrives while createServer is still
    // pending is answered with an empty node list.
    service->on("get_count", [host](const std::optional<json::object>&) {
        host->send("new_count", {{"nodes", host->nodes()}});
    });

    const std::shared_ptr<vesk::VeskServer> server = co_await createServer();

    // The callbacks hold the host state; the server, which its accept loop
    // keeps alive for the loop's life, only weakly (no cycle through itself).
    std::weak_ptr<vesk::VeskServer> relay = server;
    server->connectCallback = [host, relay](const std::shared_ptr<vesk::VeskClient>& client) {
        host->connectedClients.push_back(client);
        host->reportCount();
        vesk::devLog("Client(" + std::string(client->id()) + ") Connected!");
        if (const auto live = relay.lock())
            attachRelayHandlers(live, client);
    };
    server->disconnectCallback = [host](const std::shared_ptr<vesk::VeskClient>& client) {
        auto& clients = host->connectedClients;
        const auto found = std::find(clients.begin(), clients.end(), client);
        // A client missing from the list is left alone, since erasing end() is undefined; the
        // count goes out either way.
        if (found != clients.end())
            clients.erase(found);
        host->reportCount();
    };
    co_return server;
}

void stopService(ServiceInstance& service, vesk::VeskServer& server,
                 std::chrono::milliseconds bound, std::function<void()> done) {
    service.invoke("stopping", {{"count", server.clientsById().size()}});
    server.goAway(bound, std::move(done));
}

}  // namespace marlinth
