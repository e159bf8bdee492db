#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk/device_keys.hpp"
#include "vesk/vesk_server_base.hpp"

namespace marlinth {

// The running host's device keys, read again from their file when asked
// (SIGHUP; as a Windows service, PARAMCHANGE). Lives on the relay's loop.
class DeviceKeyReload {
public:
    // path is --device-keys, or nothing; keys are what the relay started with.
    DeviceKeyReload(std::optional<std::string> path, std::shared_ptr<const vesk::DeviceKeys> keys);

    // The relay once it runs; it is given whatever a reload read meanwhile.
    void follow(const std::shared_ptr<vesk::VeskServer>& server);

    // Reads the file again and gives the relay its keys, which closes the
    // devices whose entry left it (1008). A file that cannot be read or
    // parsed leaves the keys as they were. Writes one developer-log line,
    // never a key; without a file, does nothing.
    void reload();

private:
    std::optional<std::string> path_;
    std::shared_ptr<const vesk::DeviceKeys> keys_;
    std::weak_ptr<vesk::VeskServer> server_;
};

}  // namespace marlinth
