/*
 * Sets TCP options once per connection path: the platform constant makes one of the two functions
 * do the work and the other nothing, so callers can call both everywhere.
 */
#include "io/accepted_socket.hpp"

namespace vesk::detail {
namespace {

#ifdef __linux__
constexpr bool optionsAreInherited = true;
#else
constexpr bool optionsAreInherited = false;
#endif

template <class Socket>
void setOptions(Socket& socket, const DeadPeerDetection& detection) {
    // A failure to turn off Nagle's delay is dropped, since the connection still works, only with
    // possible delays.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    detection.apply(socket);
}

}  // namespace

void prepareListener(boost::asio::ip::tcp::acceptor& listener, const DeadPeerDetection& detection) {
    if (optionsAreInherited)
        setOptions(listener, detection);
}

void prepareAccepted(Socket& socket, const DeadPeerDetection& detection) {
    if (!optionsAreInherited)
        setOptions(socket, detection);
}

}  // namespace vesk::detail
