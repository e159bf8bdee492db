#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk::detail {

// The event names that a server's clients register handlers under, each
// kept once: every client registers the same few names. Lives as long as
// the server, on its loop.
class EventNames {
public:
    const std::string* intern(std::string name) { return &*names_.insert(std::move(name)).first; }

private:
    std::unordered_set<std::string> names_;  // nodes: an entry never moves
};

// One client's handlers by event name, in one array sized to fit: a client
// has a few handlers, and an idle one should cost little.
template <class Handler>
class HandlerTable {
public:
    explicit HandlerTable(EventNames& names) : names_(names) {}

    // Stores handler under event, replacing any earlier one.
    void store(std::string event, Handler handler) {
        const std::string* name = names_.intern(std::move(event));
        for (Entry& entry : entries_) {
            if (entry.event == name) {
                entry.handler = std::move(handler);
                return;
            }
        }
        entries_.reserve(entries_.size() + 1);
        entries_.push_back({name, std::move(handler)});
    }

    // Calls the handler stored under event with argument; false when there
    // is none. The handler may replace itself or add others while it runs.
    template <class Argument>
    bool call(std::string_view event, const Argument& argument) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (*entries_[i].event != event)
                continue;
            // Held here while it runs; it goes back unless it was replaced.
            struct Running {
                std::vector<Entry>& entries;
                std::size_t index;
                Handler handler;
                ~Running() {
                    if (index < entries.size() && !entries[index].handler)
                        entries[index].handler = std::move(handler);
                }
            } running{entries_, i, std::exchange(entries_[i].handler, nullptr)};
            running.handler(argument);
            return true;
        }
        return false;
    }

    // Drops every handler; a handler running now finishes, and stays dropped.
    void clear() noexcept { entries_.clear(); }

private:
    struct Entry {
        const std::string* event;
        Handler handler;
    };

    EventNames& names_;
    std::vector<Entry> entries_;
};

}  // namespace vesk::detail
