#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::detail {

// Clients by identifier in registration order, with lookup and removal by id
// in O(1). The index keys are the clients' own ids (a client stays while it
// is listed), so nothing is copied. Removal leaves a hole that iteration skips; holes are squeezed out
// once they outnumber the clients, so iteration stays linear in the clients.
template <class Client>
class ClientTable {
public:
    using Pointer = std::shared_ptr<Client>;

    std::size_t size() const noexcept { return indexById_.size(); }
    bool empty() const noexcept { return indexById_.empty(); }
    bool contains(std::string_view id) const { return indexById_.contains(id); }

    Pointer find(std::string_view id) const {
        const auto found = indexById_.find(id);
        return found == indexById_.end() ? nullptr : slots_[found->second];
    }

    // A new id goes to the end; an id already present keeps its place.
    void insert(Pointer client) {
        const std::string_view id = client->id();
        const auto found = indexById_.find(id);
        if (found == indexById_.end()) {
            indexById_.emplace(id, slots_.size());
            slots_.push_back(std::move(client));
        } else {
            // The key must view the listed client's own id.
            const std::size_t slot = found->second;
            indexById_.erase(found);
            indexById_.emplace(id, slot);
            slots_[slot] = std::move(client);
        }
    }

    void erase(std::string_view id) {
        const auto found = indexById_.find(id);
        if (found == indexById_.end())
            return;
        const std::size_t slot = found->second;
        indexById_.erase(found);  // before the client, whose id the key views
        slots_[slot] = nullptr;
        if (slots_.size() > 2 * indexById_.size() + 16)
            squeeze();
    }

    // Calls visit(client) for each client in registration order. visit must
    // not add or remove clients.
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const Pointer& client : slots_)
            if (client)
                visit(client);
    }

private:
    void squeeze() {
        std::size_t kept = 0;
        for (auto& client : slots_) {
            if (!client)
                continue;
            indexById_.find(std::string_view(client->id()))->second = kept;
            slots_[kept++] = std::move(client);
        }
        slots_.resize(kept);
    }

    std::vector<Pointer> slots_;
    std::unordered_map<std::string_view, std::size_t> indexById_;
};

}  // namespace vesk::detail
