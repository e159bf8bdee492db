#include "detail/dead_peer.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace vesk::detail {

void DeadPeerDetection::apply(boost::asio::ip::tcp::socket& socket) const {
    namespace option = boost::asio::detail::socket_option;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
#ifdef __linux__
    socket.set_option(
        option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(static_cast<int>(idleBeforeProbes.count())),
        ignored);
    socket.set_option(
        option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(static_cast<int>(probeInterval.count())),
        ignored);
    socket.set_option(option::integer<IPPROTO_TCP, TCP_KEEPCNT>(probes), ignored);
    socket.set_option(
        option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(static_cast<int>(unacknowledged.count())),
        ignored);
#endif
}

}  // namespace vesk::detail
