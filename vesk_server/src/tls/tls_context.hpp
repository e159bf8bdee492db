#pragma once

#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vesk::detail {

// The OpenSSL context behind TlsCredentials; each connection's SSL object
// holds a reference of its own, so a context replaced by a reload lives on
// for the connections that use it.
struct TlsContext {
    explicit TlsContext(SSL_CTX* context) noexcept : native(context) {}
    ~TlsContext() { SSL_CTX_free(native); }
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* native;
};

// The last error OpenSSL queued, in its own words (whenNone when it queued
// none), and the queue emptied.
inline std::string openSslReason(std::string_view whenNone) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(whenNone);
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "error " + std::to_string(code);
}

}  // namespace vesk::detail
