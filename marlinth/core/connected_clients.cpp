#include "core/connected_clients.hpp"

#include <utility>

namespace marlinth {

void ConnectedClients::add(Client client) {
    if (!byId_.contains(client->id()))
        byId_.insert(std::move(client));
}

bool ConnectedClients::remove(const Client& client) {
    if (byId_.find(client->id()) != client)
        return false;
    byId_.erase(client->id());
    return true;
}

}  // namespace marlinth
