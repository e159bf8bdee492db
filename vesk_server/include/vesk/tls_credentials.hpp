#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace vesk {

namespace detail {
struct TlsContext;
}

// A file that cannot serve: unreadable, not PEM, or a key that does not
// match its certificate. what() names the file.
struct TlsFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A server certificate (with its chain) and its key, made ready for the
// TLS handshakes of one relay: TLS 1.2 and 1.3 only, current cipher suites,
// ALPN "http/1.1", no renegotiation, session resumption by tickets. A relay
// given new credentials uses them for the connections it accepts from then
// on; open ones keep theirs.
class TlsCredentials {
public:
    // Reads PEM files; the certificate file may carry its chain after the
    // server's own certificate. Throws TlsFileError.
    static std::shared_ptr<const TlsCredentials> fromPemFiles(const std::string& certificateFile,
                                                              const std::string& keyFile);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;

    // The end of the server certificate's validity.
    std::chrono::system_clock::time_point notAfter() const noexcept { return notAfter_; }

    const detail::TlsContext& context() const noexcept { return *context_; }

private:
    TlsCredentials(std::unique_ptr<detail::TlsContext> context,
                   std::chrono::system_clock::time_point notAfter);

    std::unique_ptr<detail::TlsContext> context_;
    std::chrono::system_clock::time_point notAfter_;
};

}  // namespace vesk
