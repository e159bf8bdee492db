#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// One device's entry in the list of keys: the name an operator gave it, shown
// wherever devices are listed, and the secret it presents when it connects.
struct DeviceKey {
    std::string name;
    std::string key;
};

// The keys that admit a device. When a server has them, an upgrade must carry
// one of them (see VeskServer::setDeviceKeys).
//
// Every lookup compares the presented text with every listed key, each in
// time that depends on the lengths only: how long a refusal takes says
// nothing of how close a guess came.
class DeviceKeys {
public:
    // The shortest key taken: 22 characters of the URL-safe alphabet carry
    // 132 bits.
    static constexpr std::size_t minKeyLength = 22;
    static constexpr std::size_t maxKeyLength = 256;
    static constexpr std::size_t maxNameLength = 64;

    // True for minKeyLength to maxKeyLength characters of A-Z, a-z, 0-9, '-'
    // and '_' (base64url without padding): a key fits in a path or a query
    // as it is, with nothing to escape.
    static bool isWellFormedKey(std::string_view key) noexcept;
    // True for 1 to maxNameLength characters of A-Z, a-z, 0-9, '.', '-' and
    // '_': a name goes into log lines and JSON as it is.
    static bool isWellFormedName(std::string_view name) noexcept;

    // Throws std::invalid_argument for a malformed name or key, or a name or
    // key listed twice; what() names the entry, never a key.
    explicit DeviceKeys(std::vector<DeviceKey> keys);

    // The entry whose key is presented, or null.
    std::shared_ptr<const DeviceKey> find(std::string_view presented) const noexcept;
    // True when an entry has this name and this key: a device admitted with
    // entry may stay when the list is replaced by this one.
    bool holds(const DeviceKey& entry) const noexcept;

    std::size_t size() const noexcept { return keys_.size(); }

private:
    std::vector<std::shared_ptr<const DeviceKey>> keys_;
};

}  // namespace vesk
