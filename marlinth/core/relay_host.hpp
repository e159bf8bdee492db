#pragma once

#include <functional>
#include <memory>

#include "core/connected_clients.hpp"
#include "core/relay_policy.hpp"
#include "vesk/vesk_server_base.hpp"

namespace marlinth {

// Where the two hosts differ: how each tells its side about a change of its
// list, and where that falls among the log lines.
struct HostReporting {
    // After every connect and every disconnect, with the list as it is now.
    std::function<void(const ConnectedClients&)> report = [](const ConnectedClients&) {};
    // The service tells the user interfaces before it logs an arrival; the
    // window logs it first, then redraws.
    bool reportBeforeConnectLine = false;
    // "Client(<id>) Disconnected!" is the window's line only.
    bool logDisconnects = true;
    // What the relay policy logs of each event (the installed service: none).
    EventLog eventLog = EventLog::values;
};

// What both hosts do with their relay's clients. On connect: append the client
// to connectedClients, log "Client(<id>) Connected!" and report (in the host's
// order), then attach the relay policy. On disconnect: remove the client, log
// the departure if the host does, and report. All of it runs inside the
// server's callbacks, so before the client's first event is handled. Lives on
// the relay's loop.
class RelayHost : public std::enable_shared_from_this<RelayHost> {
public:
    static std::shared_ptr<RelayHost> create(HostReporting reporting);

    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    // Sets server's connect callback and then its disconnect callback, without
    // waiting. They hold this host, and the server only weakly: whoever
    // created the server keeps it, and no callback keeps it through itself.
    void follow(const std::shared_ptr<vesk::VeskServer>& server);

    const ConnectedClients& connectedClients() const noexcept { return connectedClients_; }

private:
    explicit RelayHost(HostReporting reporting);

    void onConnect(const std::shared_ptr<vesk::VeskServer>& server,
                   const std::shared_ptr<vesk::VeskClient>& client);
    void onDisconnect(const std::shared_ptr<vesk::VeskClient>& client);

    HostReporting reporting_;
    ConnectedClients connectedClients_;
};

}  // namespace marlinth
