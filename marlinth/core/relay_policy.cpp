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
// Whether it logs is part of the type too, so that it stays two pointers.
template <std::size_t Kind, bool LogsValue>
auto relayHandler(vesk::VeskServer* server, vesk::VeskClient* sender) {
    return [server, sender](const vesk::EventData& data) {
        server->broadcastFrom(*sender, relayedEventKinds[Kind], data);
        if constexpr (LogsValue)
            vesk::devLog(textForm(data));
    };
}

template <bool LogsValue>
void attach(const std::shared_ptr<vesk::VeskServer>& server,
            const std::shared_ptr<vesk::VeskClient>& client) {
    [&]<std::size_t... Kind>(std::index_sequence<Kind...>) {
        (client->onEvent(std::string(relayedEventKinds[Kind]),
                         relayHandler<Kind, LogsValue>(server.get(), client.get())),
         ...);
    }
    (std::make_index_sequence<relayedEventKinds.size()>());
}

}  // namespace

void attachRelayHandlers(const std::shared_ptr<vesk::VeskServer>& server,
                         const std::shared_ptr<vesk::VeskClient>& client, EventLog eventLog) {
    if (eventLog == EventLog::values)
        attach<true>(server, client);
    else
        attach<false>(server, client);
}

}  // namespace marlinth
