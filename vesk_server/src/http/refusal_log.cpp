/*
 * Limits log lines per address by keeping, for each, the time of its last line and a count of
 * refusals since. Pruning runs only when a new address meets a full table.
 */
#include "http/refusal_log.hpp"

#include <utility>

namespace vesk::detail {

std::string RefusalLog::line(const std::string& address, std::string_view why,
                             std::chrono::steady_clock::time_point now) {
    if (byAddress_.size() >= maxAddresses && !byAddress_.contains(address))
        prune(now);
    // Checked again because pruning may have made room; if not, the address shares one extra entry
    // and its minute.
    const bool crowded = byAddress_.size() >= maxAddresses && !byAddress_.contains(address);
    const std::string key = crowded ? std::string("other addresses") : address;
    const auto [entry, isNew] = byAddress_.try_emplace(key, Entry{now, 0});
    if (!isNew) {
        if (now - entry->second.logged < interval) {
            ++entry->second.unlogged;
            return {};
        }
        entry->second.logged = now;
    }
    std::string text = "upgrade refused from " + address + ": " + std::string(why);
    // Reading the count also resets it. Refusals at 0, 10, 20 and 70 s give lines at 0 and 70, the
    // second mentioning 2.
    if (const std::size_t unlogged = std::exchange(entry->second.unlogged, 0))
        text += " (and " + std::to_string(unlogged) + " refusals from " + key +
                " not logged in the last minute)";
    return text;
}

void RefusalLog::prune(std::chrono::steady_clock::time_point now) {
    std::erase_if(byAddress_,
                  [now](const auto& entry) { return now - entry.second.logged >= interval; });
}

}  // namespace vesk::detail
