#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vesk {

// Clients by identifier in registration order, with lookup and removal by id
// in O(1), in two flat arrays: the clients in order, and an open-addressing
// index of their places hashed by id (the ids themselves stay in the
// clients). Removal leaves a hole that iteration skips; holes are squeezed
// out once they outnumber the clients, so iteration stays linear in the
// clients.
template <class Client>
class ClientTable {
public:
    using Pointer = std::shared_ptr<Client>;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    bool contains(std::string_view id) const { return locate(id) != notFound; }

    Pointer find(std::string_view id) const {
        const std::size_t at = locate(id);
        return at == notFound ? nullptr : slots_[index_[at] - 1];
    }

    // A new id goes to the end; an id already present keeps its place.
    void insert(Pointer client) {
        if (const std::size_t at = locate(client->id()); at != notFound) {
            slots_[index_[at] - 1] = std::move(client);
            return;
        }
        if ((count_ + 1) * 2 > index_.size())
            rebuildIndex(std::max<std::size_t>(16, index_.size() * 2));
        slots_.push_back(std::move(client));
        place(slots_.size() - 1);
        ++count_;
    }

    void erase(std::string_view id) {
        const std::size_t at = locate(id);
        if (at == notFound)
            return;
        const std::size_t slot = index_[at] - 1;
        unindex(at);  // first: the index reads ids through the clients
        slots_[slot] = nullptr;
        --count_;
        if (slots_.size() > 2 * count_ + 16)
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
    static constexpr std::size_t notFound = static_cast<std::size_t>(-1);

    std::size_t home(std::string_view id) const noexcept {
        return std::hash<std::string_view>{}(id) & (index_.size() - 1);
    }
    std::size_t next(std::size_t at) const noexcept { return (at + 1) & (index_.size() - 1); }
    std::string_view idAt(std::size_t at) const { return slots_[index_[at] - 1]->id(); }

    std::size_t locate(std::string_view id) const {
        if (index_.empty())
            return notFound;
        for (std::size_t at = home(id); index_[at] != 0; at = next(at))
            if (idAt(at) == id)
                return at;
        return notFound;
    }

    void place(std::size_t slot) {
        std::size_t at = home(slots_[slot]->id());
        while (index_[at] != 0) at = next(at);
        index_[at] = static_cast<std::uint32_t>(slot + 1);
    }

    // Empties index_[at] and moves later entries of the same run back, so
    // that every entry stays reachable from its home without markers.
    void unindex(std::size_t at) {
        index_[at] = 0;
        for (std::size_t probe = next(at); index_[probe] != 0; probe = next(probe)) {
            const std::size_t wanted = home(idAt(probe));
            const bool stays =
                at <= probe ? (at < wanted && wanted <= probe) : (at < wanted || wanted <= probe);
            if (stays)
                continue;
            index_[at] = index_[probe];
            index_[probe] = 0;
            at = probe;
        }
    }

    void rebuildIndex(std::size_t size) {
        index_.assign(size, 0);
        for (std::size_t slot = 0; slot < slots_.size(); ++slot)
            if (slots_[slot])
                place(slot);
    }

    void squeeze() {
        std::erase(slots_, nullptr);
        rebuildIndex(index_.size());
    }

    std::vector<Pointer> slots_;
    std::vector<std::uint32_t> index_;  // a place in slots_ plus one; 0: empty
    std::size_t count_ = 0;
};

}  // namespace vesk
