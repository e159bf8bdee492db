#pragma once

#include "io/dead_peer.hpp"
#include "net.hpp"

namespace vesk::detail {

// Every accepted connection sends without Nagle's delay and has dead-peer
// detection. Linux copies TCP options from a listening socket to each socket
// it accepts, so there they are set once on the listener, saving several
// system calls per connection; elsewhere on every accepted socket.
void prepareListener(boost::asio::ip::tcp::acceptor& listener, const DeadPeerDetection& detection);
void prepareAccepted(Socket& socket, const DeadPeerDetection& detection);

}  // namespace vesk::detail
