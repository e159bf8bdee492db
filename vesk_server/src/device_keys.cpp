/*
 * Checks a list of device keys when it is built and afterwards looks up presented keys in it. The
 * constructor accepts the whole list or throws, so the lookups work on well-formed entries with no
 * name or key twice. find() goes through the whole list with a comparison that does not stop at
 * the first difference, and holds() builds on find().
 */
#include "vesk/device_keys.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace vesk {
namespace {

// Written out as ranges, so the locale plays no part, as it would with std::isalnum.
bool isLetterOrDigit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Equal texts, in time that depends on the lengths alone: every byte of the
// listed key is looked at whatever the presented one holds.
bool sameInConstantTime(std::string_view presented, std::string_view listed) noexcept {
    // A length mismatch is recorded up front, so a presented key that merely begins with the
    // listed one still fails.
    unsigned char difference = presented.size() == listed.size() ? 0 : 1;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const char theirs = i < presented.size() ? presented[i] : '\0';
        difference |= static_cast<unsigned char>(theirs ^ listed[i]);
    }
    return difference == 0;
}

}  // namespace

bool DeviceKeys::isWellFormedKey(std::string_view key) noexcept {
    return key.size() >= minKeyLength && key.size() <= maxKeyLength &&
           std::all_of(key.begin(), key.end(),
                       [](char c) { return isLetterOrDigit(c) || c == '-' || c == '_'; });
}

bool DeviceKeys::isWellFormedName(std::string_view name) noexcept {
    return !name.empty() && name.size() <= maxNameLength &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return isLetterOrDigit(c) || c == '.' || c == '-' || c == '_';
           });
}

DeviceKeys::DeviceKeys(std::vector<DeviceKey> keys) {
    std::unordered_set<std::string> names, secrets;
    for (DeviceKey& entry : keys) {
        if (!isWellFormedName(entry.name))
            throw std::invalid_argument(
                "a device name wants 1 to 64 letters, digits, '.', '-' "
                "or '_'");
        if (!isWellFormedKey(entry.key))
            throw std::invalid_argument("the key of " + entry.name +
                                        " is not 22 to 256 characters of A-Z, a-z, 0-9, '-' "
                                        "and '_'");
        if (!names.insert(entry.name).second)
            throw std::invalid_argument(entry.name + " is listed twice");
        if (!secrets.insert(entry.key).second)
            throw std::invalid_argument("the key of " + entry.name + " is also another device's");
        // Moved only now, as the checks and their messages still read entry.
        keys_.push_back(std::make_shared<const DeviceKey>(std::move(entry)));
    }
}

std::shared_ptr<const DeviceKey> DeviceKeys::find(std::string_view presented) const noexcept {
    std::shared_ptr<const DeviceKey> found;
    for (const auto& entry : keys_)  // no early exit: every key is compared
        if (sameInConstantTime(presented, entry->key))
            found = entry;
    return found;
}

bool DeviceKeys::holds(const DeviceKey& entry) const noexcept {
    // A key now listed under another name does not count; an unlisted key gives null, tested
    // before the name is read.
    const auto listed = find(entry.key);
    return listed && listed->name == entry.name;
}

}  // namespace vesk
