#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/relay_policy.hpp"
#include "vesk/vesk_server_base.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace marlinth {

// What the background host needs of the facility's service instance: named
// requests from the user-interface side in, named messages with an argument
// map out. Called on the relay's loop only.
class ServiceInstance {
public:
    using RequestHandler = std::function<void(const std::optional<boost::json::object>& arguments)>;

    virtual ~ServiceInstance() = default;
    // Delivers every later request called name, for the instance's whole life.
    virtual void on(std::string name, RequestHandler handler) = 0;
    // Sends a message to the user-interface side and returns at once; a
    // message that cannot be delivered is dropped inside the facility.
    virtual void invoke(std::string_view name, boost::json::object arguments) = 0;
};

using ServerFactory = std::function<boost::asio::awaitable<std::shared_ptr<vesk::VeskServer>>()>;

// The background host's entry point. Subscribes to "get_count" at once
// (answered with {"nodes": [{"id", "name", "address", "port", "connectedAt",
// "eventsIn", "eventsOut"}, ...]}, "name" being the device key's name, absent
// for a device admitted without a key), then creates the relay and reports
// {"count": n} as "new_count" after every connect and disconnect. Completes
// with the running server once its callbacks are in place; throws when the
// server cannot be created, and "get_count" is still answered, with an
// empty list. eventLog says whether each relayed value is logged.
boost::asio::awaitable<std::shared_ptr<vesk::VeskServer>> onStart(
    std::shared_ptr<ServiceInstance> service,
    ServerFactory createServer = [] { return vesk::Vesk::createServer(); },
    EventLog eventLog = EventLog::values);

// Stops the host cleanly: tells the user interfaces ("stopping", with the
// count of devices still connected), then has the relay say goodbye to every
// device (see VeskServer::goAway); "new_count" follows each departure as
// usual. done runs once every device has left, within bound.
void stopService(ServiceInstance& service, vesk::VeskServer& server,
                 std::chrono::milliseconds bound, std::function<void()> done);

}  // namespace marlinth
