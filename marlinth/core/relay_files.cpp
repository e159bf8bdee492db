/*
 * Loads the device keys before the TLS pair, so trouble in the key file surfaces first.
 */
#include "core/relay_files.hpp"

#include "core/device_key_file.hpp"
#include "core/tls_files.hpp"

namespace marlinth {

std::optional<std::string> readRelayFiles(CommandLine& line) {
    if (line.deviceKeysPath)
        line.server.deviceKeys = readDeviceKeyFile(*line.deviceKeysPath);
    if (!line.tlsCertificatePath)
        return std::nullopt;
    // The key path is dereferenced unchecked: it must accompany the certificate path.
    TlsFiles files = readTlsFiles(*line.tlsCertificatePath, *line.tlsKeyPath);
    line.server.tls = std::move(files.credentials);
    return files.warning;
}

}  // namespace marlinth
