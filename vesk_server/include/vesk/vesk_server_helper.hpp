#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "vesk/device_keys.hpp"
#include "vesk/tls_credentials.hpp"
#include "vesk/vesk_server_base.hpp"

namespace vesk {

// What an administrator may narrow; the defaults are the relay as devices
// know it: every IPv4 address of the machine, any page's Origin.
struct ServerOptions {
    // One interface's address only (IPv4 or IPv6), or "::" for every address
    // of both families; port 3456 always.
    boost::asio::ip::address listenAddress = boost::asio::ip::address_v4::any();
    // Origins as browsers send them ("http://till.local:8080"). When the list
    // is not empty, an upgrade carrying an Origin that is not in it gets 403:
    // a page on some other site cannot reach the relay through a shop
    // browser. Requests without Origin, as device apps send them, always pass.
    std::vector<std::string> allowedOrigins;
    // The largest message a device may send, and what the relay's loop may
    // hold unsent and of messages still arriving, for every device together
    // (see VeskServer's setters).
    std::size_t maxMessageBytes = std::size_t(64) << 20;
    std::size_t sendBudgetBytes = std::size_t(256) << 20;
    std::size_t receiveBudgetBytes = std::size_t(256) << 20;
    // When set, an upgrade must carry one of these keys (see
    // VeskServer::setDeviceKeys); null, the default, admits every device.
    std::shared_ptr<const DeviceKeys> deviceKeys;
    // When set, the port serves wss:// beside ws:// (see
    // VeskServer::setTlsCredentials); requireTls then refuses ws://.
    std::shared_ptr<const TlsCredentials> tls;
    bool requireTls = false;
};

class Vesk {
public:
    // Binds 0.0.0.0:3456 exclusively on the caller's executor and completes
    // with a listening server. The caller resumes before any connection is
    // handled, so callbacks assigned right away miss no client. Throws
    // std::system_error naming the address and port when the bind fails
    // (what() reads e.g. "bind 0.0.0.0:3456: Address already in use").
    static boost::asio::awaitable<std::shared_ptr<VeskServer>> createServer();
    // The same on options.listenAddress, port 3456, with its Origin list and
    // limits ("bind [::1]:3456: ..." for an IPv6 address).
    static boost::asio::awaitable<std::shared_ptr<VeskServer>> createServer(ServerOptions options);
};

}  // namespace vesk
