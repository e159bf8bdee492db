/*
 * Keeps the relay's current TLS credentials and replaces them from their files on request. follow
 * hands the current ones to the server, and reload hands over new ones if the server still exists.
 */
#include "headless/tls_reload.hpp"

#include <exception>
#include <utility>

#include "core/tls_files.hpp"
#include "vesk/dev_log.hpp"

namespace marlinth {

TlsReload::TlsReload(std::string certificateFile, std::string keyFile,
                     std::shared_ptr<const vesk::TlsCredentials> credentials)
    : certificateFile_(std::move(certificateFile)),
      keyFile_(std::move(keyFile)),
      credentials_(std::move(credentials)) {}

void TlsReload::follow(const std::shared_ptr<vesk::VeskServer>& server) {
    // Held weakly, so this object does not keep the relay alive.
    server_ = server;
    server->setTlsCredentials(credentials_);
}

void TlsReload::reload() {
    TlsFiles files;
    try {
        // A read that throws leaves credentials_ untouched.
        files = readTlsFiles(certificateFile_, keyFile_);
    } catch (const std::exception& e) {
        return vesk::devLog(
            std::string("TLS certificate not reloaded, the relay keeps the one it has: ") +
            e.what());
    }
    credentials_ = files.credentials;
    // With no server yet, the new credentials wait in credentials_ for follow.
    if (const auto server = server_.lock())
        server->setTlsCredentials(credentials_);
    vesk::devLog("TLS certificate reloaded from " + certificateFile_ +
                 ": new connections use it, open ones go on");
    if (files.warning)
        vesk::devLog("warning: " + *files.warning);
}

}  // namespace marlinth
