#pragma once

#include <cstddef>
#include <memory>

#include "vesk/client_table.hpp"
#include "vesk/vesk_client_base.hpp"

namespace marlinth {

// A host's clients in connect order, found by id. Adding and removing take
// constant time: the relay may hold tens of thousands of devices, and a
// departure must not search them. The relay's own table serves, at a few
// dozen bytes per client.
class ConnectedClients {
public:
    using Client = std::shared_ptr<vesk::VeskClient>;
    using const_iterator = vesk::ClientTable<vesk::VeskClient>::const_iterator;

    // Appends client; a client already listed keeps its place.
    void add(Client client);
    // Removes client; false, with nothing changed, when it is not listed.
    bool remove(const Client& client);

    std::size_t size() const noexcept { return byId_.size(); }
    bool empty() const noexcept { return byId_.empty(); }
    const_iterator begin() const noexcept { return byId_.begin(); }
    const_iterator end() const noexcept { return byId_.end(); }

private:
    vesk::ClientTable<vesk::VeskClient> byId_;
};

}  // namespace marlinth
