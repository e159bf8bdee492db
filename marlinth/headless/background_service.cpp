/*
 * Links the relay to its user interfaces through the service instance: requests for the device
 * list come in, counts and the stop message go out. onStart registers the answer to "get_count"
 * before it awaits the server, and the host it shares with that answer follows the server only
 * once there is one. The handler owns the host, while the host's report holds the instance weakly,
 * so they do not keep each other alive.
 */
#include "headless/background_service.hpp"

#include <utility>

#include <boost/json.hpp>

#include "core/relay_host.hpp"
#include "core/utc_timestamp.hpp"

namespace marlinth {
namespace json = boost::json;

namespace {

// Weak: the instance holds our request handler, which holds the host.
void send(const std::weak_ptr<ServiceInstance>& service, std::string_view name,
          json::object arguments) {
    if (const auto instance = service.lock())
        instance->invoke(name, std::move(arguments));
}

json::array nodes(const ConnectedClients& clients) {
    json::array list;
    for (const auto& client : clients) {
        const auto peer = client->remoteEndpoint();
        json::object node{{"id", client->id()}};
        // The name of the key it was admitted with; the key itself never leaves the relay.
        if (const auto name = client->deviceName(); !name.empty())
            node["name"] = name;
        node["address"] = peer.address().to_string();
        node["port"] = peer.port();
        node["connectedAt"] = utcTimestamp(client->connectedAt());
        node["eventsIn"] = client->eventsIn();
        node["eventsOut"] = client->eventsOut();
        list.push_back(std::move(node));
    }
    return list;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<vesk::VeskServer>> onStart(
    std::shared_ptr<ServiceInstance> service, ServerFactory createServer, EventLog eventLog) {
    const std::weak_ptr<ServiceInstance> instance = service;
    const auto host =
        RelayHost::create({.report =
                               [instance](const ConnectedClients& clients) {
                                   send(instance, "new_count", {{"count", clients.size()}});
                               },
                           .reportBeforeConnectLine = true,
                           .logDisconnects = false,
                           .eventLog = eventLog});
    service->on("get_count", [host, instance](const std::optional<json::object>&) {
        // The same message name has two shapes: the list under "nodes" here, a number under
        // "count" in the report above, so a receiver must look at the key.
        send(instance, "new_count", {{"nodes", nodes(host->connectedClients())}});
    });

    // If this throws, follow is skipped; the host lives on in the handler registered above.
    const std::shared_ptr<vesk::VeskServer> server = co_await createServer();
    host->follow(server);
    co_return server;
}

void stopService(ServiceInstance& service, vesk::VeskServer& server,
                 std::chrono::milliseconds bound, std::function<void()> done) {
    // Counted before goAway, while the devices about to leave are still included.
    service.invoke("stopping", {{"count", server.clientsById().size()}});
    server.goAway(bound, std::move(done));
}

}  // namespace marlinth
