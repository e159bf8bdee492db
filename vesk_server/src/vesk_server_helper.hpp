#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vesk_server_base.hpp"

namespace vesk {

class Vesk {
public:
    // Binds 0.0.0.0:3456 exclusively on the caller's executor and completes
    // with a listening server. The caller resumes before any connection is
    // handled, so callbacks assigned right away miss no client. Throws
    // std::system_error naming the address and port when the bind fails
    // (what() reads e.g. "bind 0.0.0.0:3456: Address already in use").
    static boost::asio::awaitable<std::shared_ptr<VeskServer>> createServer();
};

namespace detail {

// createServer on any endpoint, for tests (port 0 picks a free one), with
// adjustable dead-peer detection.
boost::asio::awaitable<std::shared_ptr<VeskServer>> createServerOn(
    boost::asio::ip::tcp::endpoint endpoint, DeadPeerDetection detection = {});

}  // namespace detail
}  // namespace vesk
