#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk/tls_credentials.hpp"
#include "vesk/vesk_server_base.hpp"

namespace marlinth {

// The running host's certificate and key, read again from their files when
// asked (SIGHUP; as a Windows service, PARAMCHANGE): new connections get the
// new ones, open ones go on with theirs. Lives on the relay's loop.
class TlsReload {
public:
    // The --tls-cert and --tls-key files, and what the relay started with.
    TlsReload(std::string certificateFile, std::string keyFile,
              std::shared_ptr<const vesk::TlsCredentials> credentials);

    // The relay once it runs; it is given whatever a reload read meanwhile.
    void follow(const std::shared_ptr<vesk::VeskServer>& server);

    // Reads the files again. Files that cannot be used leave the relay with
    // the ones it has. Writes one developer-log line, and another when the
    // certificate has expired or will within 30 days.
    void reload();

private:
    std::string certificateFile_;
    std::string keyFile_;
    std::shared_ptr<const vesk::TlsCredentials> credentials_;
    std::weak_ptr<vesk::VeskServer> server_;
};

}  // namespace marlinth
