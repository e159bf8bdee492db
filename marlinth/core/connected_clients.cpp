#include "core/connected_clients.hpp"

#include <utility>

namespace marlinth {

void ConnectedClients::add(Client client) {
    const vesk::VeskClient* key = client.get();
    if (places_.contains(key))
        return;
    places_.emplace(key, order_.insert(order_.end(), std::move(client)));
}

bool ConnectedClients::remove(const Client& client) {
    const auto place = places_.find(client.get());
    if (place == places_.end())
        return false;
    order_.erase(place->second);
    places_.erase(place);
    return true;
}

}  // namespace marlinth
