#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>

#include "vesk/vesk_client_base.hpp"

namespace marlinth {

// A host's clients in connect order, found by identity. Adding and removing
// take constant time: the relay may hold tens of thousands of devices, and a
// departure must not search them.
class ConnectedClients {
public:
    using Client = std::shared_ptr<vesk::VeskClient>;
    using const_iterator = std::list<Client>::const_iterator;

    // Appends client; a client already listed keeps its place.
    void add(Client client);
    // Removes client; false, with nothing changed, when it is not listed.
    bool remove(const Client& client);

    std::size_t size() const noexcept { return order_.size(); }
    bool empty() const noexcept { return order_.empty(); }
    const_iterator begin() const noexcept { return order_.begin(); }
    const_iterator end() const noexcept { return order_.end(); }

private:
    // A list, so that a removal leaves every other place valid.
    std::list<Client> order_;
    std::unordered_map<const vesk::VeskClient*, std::list<Client>::iterator> places_;
};

}  // namespace marlinth
