#include "io/dead_peer.hpp"

#ifdef _WIN32
// mstcpip.h uses Winsock 2's types.
// clang-format off
#include <winsock2.h>
#include <mstcpip.h>
// clang-format on
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace vesk::detail {
namespace {

template <class Socket>
void setOptions(const DeadPeerDetection& detection, Socket& socket) {
    namespace option = boost::asio::detail::socket_option;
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
    socket.set_option(option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>(
                          static_cast<int>(detection.unacknowledged.count())),
                      ignored);
#elif defined(_WIN32)
    // Idle time and interval through SIO_KEEPALIVE_VALS, which every Windows
    // knows; the probe count (else 10) and the limit on retransmitting
    // unacknowledged data are options of Windows 10 (1709), which mingw's
    // headers do not name: TCP_KEEPCNT is 16, TCP_MAXRT (whole seconds) is 5.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(detection.idleBeforeProbes.count() * 1000);
    values.keepaliveinterval = static_cast<ULONG>(detection.probeInterval.count() * 1000);
    DWORD returned = 0;
    WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
             &returned, nullptr, nullptr);
    constexpr int tcpKeepCount = 16;
    constexpr int tcpMaxRetransmitTime = 5;
    socket.set_option(option::integer<IPPROTO_TCP, tcpKeepCount>(detection.probes), ignored);
    socket.set_option(
        option::integer<IPPROTO_TCP, tcpMaxRetransmitTime>(static_cast<int>(
            std::chrono::ceil<std::chrono::seconds>(detection.unacknowledged).count())),
        ignored);
#endif
}

}  // namespace

void DeadPeerDetection::apply(Socket& socket) const {
    setOptions(*this, socket);
}

void DeadPeerDetection::apply(boost::asio::ip::tcp::acceptor& listener) const {
    setOptions(*this, listener);
}

}  // namespace vesk::detail
