#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::detail {

// Says which refusals get a log line: the first from an address, then at
// most one a minute from it, so that a device retrying in a loop (or a
// guesser) cannot flood the log. Lines not written are counted and told with
// the next one. The table is pruned of addresses quiet for a minute; past maxAddresses
// others share one entry, so it never grows without bound.
class RefusalLog {
public:
    static constexpr std::chrono::seconds interval{60};
    static constexpr std::size_t maxAddresses = 4096;

    // The line to log for a refusal from address (with why), or an empty
    // text when it is to go unlogged.
    std::string line(const std::string& address, std::string_view why,
                     std::chrono::steady_clock::time_point now);

private:
    struct Entry {
        std::chrono::steady_clock::time_point logged;
        std::size_t unlogged = 0;
    };
    void prune(std::chrono::steady_clock::time_point now);

    std::unordered_map<std::string, Entry> byAddress_;
};

}  // namespace vesk::detail
