/*
 * Keeps the current device keys and replaces them from the file on request. The server is held
 * weakly; keys read before it runs wait in keys_ until follow hands them over.
 */
#include "headless/device_key_reload.hpp"

#include <exception>
#include <utility>

#include "core/device_key_file.hpp"
#include "vesk/dev_log.hpp"

namespace marlinth {
namespace {

std::string keyCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " key" : " keys");
}

}  // namespace

DeviceKeyReload::DeviceKeyReload(std::optional<std::string> path,
                                 std::shared_ptr<const vesk::DeviceKeys> keys)
    : path_(std::move(path)), keys_(std::move(keys)) {}

void DeviceKeyReload::follow(const std::shared_ptr<vesk::VeskServer>& server) {
    server_ = server;
    if (path_)
        server->setDeviceKeys(keys_);
}

void DeviceKeyReload::reload() {
    if (!path_)
        return;
    try {
        // Assigned only when the reading returns, so after an exception keys_ is still the old
        // set, whose size the log line gives.
        keys_ = readDeviceKeyFile(*path_);
    } catch (const std::exception& e) {
        return vesk::devLog("device keys not reloaded, the relay keeps its " +
                            keyCount(keys_->size()) + ": " + e.what());
    }
    if (const auto server = server_.lock())
        server->setDeviceKeys(keys_);
    vesk::devLog("device keys reloaded: " + keyCount(keys_->size()));
}

}  // namespace marlinth
