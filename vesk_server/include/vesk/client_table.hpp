#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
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

    // The clients in registration order, for range-for; as with forEach, no
    // client may be added or removed meanwhile.
    class const_iterator {
    public:
        using value_type = Pointer;
        using difference_type = std::ptrdiff_t;
        using pointer = const Pointer*;
        using reference = const Pointer&;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const noexcept { return *at_; }
        pointer operator->() const noexcept { return at_; }
        const_iterator& operator++() noexcept {
            ++at_;
            skipHoles();
            return *this;
        }
        const_iterator operator++(int) noexcept {
            const_iterator was = *this;
            ++*this;
            return was;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.at_ == b.at_;
        }

    private:
        friend class ClientTable;
        const_iterator(pointer at, pointer end) noexcept : at_(at), end_(end) { skipHoles(); }
        void skipHoles() noexcept {
            while (at_ != end_ && !*at_) ++at_;
        }

        pointer at_ = nullptr;
        pointer end_ = nullptr;
    };

    const_iterator begin() const noexcept { return {slots_.data(), slots_.data() + slots_.size()}; }
    const_iterator end() const noexcept {
        return {slots_.data() + slots_.size(), slots_.data() + slots_.size()};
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
