#include "core/relay_policy.hpp"

#include <utility>

#include "vesk/dev_log.hpp"

namespace marlinth {

std::string_view textForm(const vesk::EventData& data) {
    const std::string_view text = data.text();
    if (text.front() != '"')
        return text;
    if (text.find('\\') == std::string_view::npos)
        return text.substr(1, text.size() - 2);
    return data.value().get_string();
}

namespace {

// One handler type per event kind, the name being part of the type: a
// handler holds only its server and its client, and the client stores it
// without an allocation. Plain pointers serve: the handler lives in the
// client's own table, and a server that goes orphans its clients first, so
// no handler runs after it.
template <std::size_t Kind>
auto relayHandler(vesk::VeskServer* server, vesk::VeskClient* sender) {
    return [server, sender](const vesk::EventData& data) {
        server->broadcastFrom(*sender, relayedEventKinds[Kind], data);
        vesk::devLog(textForm(data));
    };
}

}  // namespace

void attachRelayHandlers(const std::shared_ptr<vesk::VeskServer>& server,
                         const std::shared_ptr<vesk::VeskClient>& client) {
    [&]<std::size_t... Kind>(std::index_sequence<Kind...>) {
        (client->onEvent(std::string(relayedEventKinds[Kind]),
                         relayHandler<Kind>(server.get(), client.get())),
         ...);
    }
    (std::make_index_sequence<relayedEventKinds.size()>());
}

}  // namespace marlinth
