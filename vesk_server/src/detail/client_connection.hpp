#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "detail/corked_socket.hpp"
#include "detail/frame.hpp"
#include "detail/frame_reader.hpp"
#include "detail/upgrade.hpp"

namespace vesk {
class VeskClient;
}

namespace vesk::detail {

// One client's WebSocket connection after its opening request: the 101
// answer, the frames in both directions and the closing handshake.
//
// Nothing is read until the socket is readable, and what is read lands in a
// buffer shared by the whole loop; the owner's dispatch sees each message
// there. An idle connection therefore holds no buffer and no coroutine, only
// this object and one pending wait.
//
// The connection reports two endings to its owner's partDone, each from a
// turn of its own: the end of receiving (no message is dispatched after it)
// and the closing of the socket.
class ClientConnection final : private CorkedSocket::Owner {
public:
    // windowBits: the compressor window agreed in the answer; 0 for none.
    ClientConnection(Socket socket, int windowBits, VeskClient& owner);

    // Queues the 101 answer and starts reading, early bytes first. Nothing
    // is dispatched, and nothing ends, before the caller's step has returned.
    void start(std::string answer, std::string early);

    bool sendingClosed() const noexcept { return sendingClosed_; }
    SendBudget& budget() noexcept { return socket_.budget(); }

    // Queues one message; false when nothing was queued: sending was closed,
    // or is closed now because this peer fell too far behind (1008) or the
    // message could not be prepared for it (1011).
    bool queue(const Outgoing& message) noexcept;

    // Stops receiving and ends sending: the close frame (with code, none when
    // 0) follows whatever is queued; the socket is closed once the peer has
    // answered, or after a deadline.
    void closeSending(std::uint16_t code = 0);
    // Ends the connection at once, dropping whatever is still queued.
    void drop();

    // The peer's address and port; unspecified once the socket is closed.
    tcp::endpoint remoteEndpoint() const noexcept;

private:
    void writeFailed() override;
    void drained() override;
    void cutOff() override;
    void abandon() override;
    std::shared_ptr<void> keepAlive() override;

    void armRead();
    void onReadable(boost::system::error_code ec);
    bool readOnce(boost::system::error_code& ec);
    void handleEvents(std::span<char> input);
    void handleMessage(std::string_view text);
    void stopReceiving();
    void failReceiving(std::uint16_t code, std::string_view why = {});
    void sendClose(std::uint16_t code, std::string_view reason = {});
    void closeForBacklog();
    void closeBehind(const std::string& why, std::string_view reason);
    void queuePong(std::string_view payload);
    bool fitsBacklog(std::size_t frameBytes) const noexcept;
    void enqueue(Outgoing message);
    void failSending(std::string_view why) noexcept;
    void endSending(std::uint16_t code, std::string_view reason = {});
    void startDeadline();
    void dropSocket();
    void finishPart();

    VeskClient& owner_;
    CorkedSocket socket_;
    FrameReader reader_;
    std::unique_ptr<boost::asio::steady_timer> deadline_;  // while closing
    std::uint8_t windowBits_;  // compressor window agreed with the peer; 0: uncompressed
    bool receiving_ = true;
    bool readPending_ = false;
    bool peerFinished_ = false;  // no more input will come
    bool closeSent_ = false;
    bool sendingClosed_ = false;
    bool socketClosed_ = false;
};

}  // namespace vesk::detail
