#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "vesk/tls_credentials.hpp"

namespace marlinth {

// The relay's certificate and key as its options name them, read and
// checked, with what an operator should hear about them.
struct TlsFiles {
    std::shared_ptr<const vesk::TlsCredentials> credentials;
    // Set when the certificate has expired or will within 30 days.
    std::optional<std::string> warning;
};

// Throws vesk::TlsFileError naming the file, or saying that the key does not
// match the certificate.
TlsFiles readTlsFiles(const std::string& certificateFile, const std::string& keyFile,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "the TLS certificate FILE expired on 2026-12-01" or "... expires on
// 2027-01-05, in 17 days: renew it (marlinth-headless --make-certificate
// DIR) and reload"; nothing when more than 30 days are left.
std::optional<std::string> expiryWarning(const std::string& certificateFile,
                                         std::chrono::system_clock::time_point notAfter,
                                         std::chrono::system_clock::time_point now);

}  // namespace marlinth
