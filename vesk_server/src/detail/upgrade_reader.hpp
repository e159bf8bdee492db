#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detail/upgrade.hpp"

namespace vesk::detail {

// Reads a new connection's opening request and checks it. A valid upgrade
// goes to onUpgrade, with any bytes that followed the request. Anything
// else gets "400 Bad Request" and is closed; a valid one whose Origin is not
// in allowedOrigins (when that is not null) gets "403 Forbidden" and is
// closed; a request not complete within 30 s is dropped. Each ends with one
// developer-log line.
//
// Nothing is read before the socket is readable, and a request that arrives
// in one piece (as they do) is parsed where it landed: a connection waiting
// for its request holds no buffer.
void readUpgrade(Socket socket, std::shared_ptr<const std::vector<std::string>> allowedOrigins,
                 std::function<void(PendingUpgrade&&)> onUpgrade);

}  // namespace vesk::detail
