#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::detail {

// Clients by identifier in registration order, with lookup and removal by id
// in O(1). Removal leaves a hole that iteration skips; holes are squeezed out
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
    void insert(const std::string& id, Pointer client) {
        const auto [found, added] = indexById_.try_emplace(id, slots_.size());
        if (added)
            slots_.push_back(std::move(client));
        else
            slots_[found->second] = std::move(client);
    }

    void erase(std::string_view id) {
        const auto found = indexById_.find(id);
        if (found == indexById_.end())
            return;
        slots_[found->second] = nullptr;
        indexById_.erase(found);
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
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    void squeeze() {
        std::size_t kept = 0;
        for (auto& client : slots_) {
            if (!client)
                continue;
            indexById_.find(client->id())->second = kept;
            slots_[kept++] = std::move(client);
        }
        slots_.resize(kept);
    }

    std::vector<Pointer> slots_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> indexById_;
};

}  // namespace vesk::detail
