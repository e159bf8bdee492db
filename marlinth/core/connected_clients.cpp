#include "core/connected_clients.hpp"

#include <utility>

namespace marlinth {

// The table keeps an id already listed in its place.
void ConnectedClients::add(Client client) {
    byId_.insert(std::move(client));
}

bool ConnectedClients::remove(const Client& client) {
    if (byId_.find(client->id()) != client)
        return false;
    byId_.erase(client->id());
    return true;
}

}  // namespace marlinth
