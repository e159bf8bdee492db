/*
 * Turns on TCP keepalive for a connection or a listener, both through one template. On Linux it
 * also sets the probe timing and a limit on unacknowledged data; elsewhere only keepalive itself
 * is switched on.
 */
#include "detail/dead_peer.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace vesk::detail {
namespace {

template <class Socket>
void setOptions(const DeadPeerDetection& detection, Socket& socket) {
    namespace option = boost::asio::detail::socket_option;
    // Written by each call and read by none: an option the system refuses is skipped and the rest
    // are still set.
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
#ifdef __linux__
    socket.set_option(option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(
                          static_cast<int>(detection.idleBeforeProbes.count())),
                      ignored);
    socket.set_option(option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(
                          static_cast<int>(detection.probeInterval.count())),
                      ignored);
    socket.set_option(option::integer<IPPROTO_TCP, TCP_KEEPCNT>(detection.probes), ignored);
    // Linux reads this one in milliseconds but the idle time and interval in seconds; count()
    // passes the raw number.
    socket.set_option(option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(
                          static_cast<int>(detection.unacknowledged.count())),
                      ignored);
#endif
}

}  // namespace

void DeadPeerDetection::apply(boost::asio::ip::tcp::socket& socket) const {
    setOptions(*this, socket);
}

void DeadPeerDetection::apply(boost::asio::ip::tcp::acceptor& listener) const {
    setOptions(*this, listener);
}

}  // namespace vesk::detail
