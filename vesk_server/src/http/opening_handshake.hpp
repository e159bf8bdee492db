#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/refusal_log.hpp"
#include "net.hpp"
#include "tls/tls_stream.hpp"
#include "vesk/device_keys.hpp"
#include "vesk/tls_credentials.hpp"

namespace vesk::detail {

// The opening handshake (RFC 6455 section 4), from the first byte a new
// connection sends to the 101 answer that the connection will write.

// The server's side of an accepted opening handshake.
struct UpgradeAnswer {
    std::string text;          // the whole 101 answer, headers and blank line
    int serverWindowBits = 0;  // compressor window agreed for our messages; 0: none
};

// A connection whose opening request has been read, checked and answered,
// before the answer is written.
struct PendingUpgrade {
    Socket socket;
    UpgradeAnswer answer;
    std::string early;                           // bytes that came after the request, already read
    std::shared_ptr<const DeviceKey> deviceKey;  // the key it was admitted with; null: none asked
    std::unique_ptr<TlsStream> tls;              // its TLS; null: plain TCP
};

// Who may connect, as the server says at the moment a request is read.
// Shared with the requests being read, so that none holds a copy.
struct Admission {
    std::shared_ptr<const std::vector<std::string>> allowedOrigins;  // null: any
    std::shared_ptr<const DeviceKeys> deviceKeys;                    // null: no key asked
    std::shared_ptr<RefusalLog> keyRefusals;    // the lines for requests without a listed key
    std::shared_ptr<RefusalLog> tlsRefusals;    // the lines for failed TLS handshakes
    std::shared_ptr<const TlsCredentials> tls;  // null: plain TCP only
    bool requireTls = false;                    // with tls: plain requests get 403
};

// Reads a new connection's opening request and checks it. With TLS
// credentials, a connection whose first byte opens a TLS record (0x16), or
// has its high bit set (an SSLv2-format hello, which TLS refuses with an
// alert), has its TLS handshake first, and its request is read through it;
// any other is
// plain, and refused with "403 Forbidden" when TLS is required. A valid upgrade
// goes to onUpgrade, answered, with any bytes that followed the request.
// Anything else gets "400 Bad Request" and is closed; a valid one whose
// Origin is not allowed gets "403 Forbidden", and one without a listed
// device key (when keys are asked) "401 Unauthorized", and is closed; a
// request not complete within 30 s, or longer than 8 KiB, is dropped or
// refused. The TLS handshake falls under the same 30 s. Each ends with one
// developer-log line, but key refusals and failed TLS handshakes, which are
// logged with the device's address, at most once a minute per address, and
// never with a key.
//
// Nothing is read before the socket is readable, and a request that arrives
// in one piece (as they do) is parsed where it landed: a connection waiting
// for its request holds no buffer.
void readUpgrade(Socket socket, Admission admission,
                 std::function<void(PendingUpgrade&&)> onUpgrade);

// The checks and the answer that readUpgrade applies, one by one.

// Puts text, the request's bytes so far, into parser as a server should read
// them: past one empty line before the request line (RFC 9112 section 2.2),
// and with a later HTTP/1 minor version read as 1.1 (RFC 9110 section 2.5),
// which is what we answer in. Gives the bytes of text used and sets ec, as
// the parser's put does.
std::size_t putRequest(http::request_parser<http::empty_body>& parser, std::string_view text,
                       boost::system::error_code& ec);

// True for a valid RFC 6455 opening handshake: GET over HTTP/1.1 with a Host,
// "Connection: upgrade", "Upgrade: websocket", version 13 and one key that is
// the base64 form of 16 bytes. Any path and query; subprotocols are ignored.
// Connection and Upgrade may each be spread over several lines.
bool isWebSocketUpgrade(const UpgradeRequest& request);

// True when the request names a WebSocket version other than 13: its refusal
// then says which version we speak (RFC 6455 section 4.2.2).
bool asksForAnotherVersion(const UpgradeRequest& request);

// True when the request may come from where it says: it carries no Origin
// (device apps send none; browsers always do), or exactly one that is in
// allowed. Scheme and host are compared without regard to ASCII case.
bool comesFromAllowedOrigin(const UpgradeRequest& request, const std::vector<std::string>& allowed);

// The listed entry whose key the request carries (see presentedKey), or null.
std::shared_ptr<const DeviceKey> admittedKey(const UpgradeRequest& request, const DeviceKeys& keys);

// Answers a request that passed isWebSocketUpgrade. The first acceptable
// permessage-deflate offer is agreed (see agreedWindow), always without
// context takeover in either direction: each of our messages is compressed on
// its own, so one compressed frame serves every recipient with the same
// window, and a client's messages can be inflated without keeping a
// decompressor per connection.
UpgradeAnswer answerUpgrade(const UpgradeRequest& request);

}  // namespace vesk::detail
