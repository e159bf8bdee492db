#pragma once

#include <chrono>

#include "net.hpp"

namespace vesk::detail {

// How a device that vanished without a close (power cut, Wi-Fi gone) is
// noticed: TCP keepalive probes while the connection is idle, and a limit on
// how long sent data may stay unacknowledged. Neither is visible to a live
// peer; no WebSocket ping and no idle timeout is used.
struct DeadPeerDetection {
    std::chrono::seconds idleBeforeProbes{45};
    std::chrono::seconds probeInterval{15};
    int probes = 5;  // 45 s + 5 x 15 s: gone within two minutes
    std::chrono::milliseconds unacknowledged{120'000};
    // A peer that has sent part of a message and nothing more for this long
    // is closed with 1008, and the room it held goes to others.
    std::chrono::milliseconds stalledMessage{30'000};

    // Sets the options on a socket, or on a listener whose accepted sockets
    // inherit them; failures are ignored (the connection still works, only
    // without early detection).
    void apply(Socket& socket) const;
    void apply(boost::asio::ip::tcp::acceptor& listener) const;
};

}  // namespace vesk::detail
