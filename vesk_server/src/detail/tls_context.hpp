#pragma once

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

}  // namespace vesk::detail
