#pragma once

#include <string>
#include <string_view>

namespace vesk::detail {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key (RFC 6455
// section 4.2.2): base64 of the SHA-1 of the key followed by the protocol's GUID.
std::string acceptKey(std::string_view key);

}  // namespace vesk::detail
