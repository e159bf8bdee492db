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
#include "detail/opening_handshake.hpp"

namespace vesk {
class VeskClient;
}

namespace vesk::detail {

// What queue() did with a message.
enum class QueueResult {
    queued,
    notOpen,          // sending had already ended: the connection is closing or closed
    closedForBacklog, // this peer fell too far behind and is now closed with 1008
    failed,           // the message could not be prepared for this peer: closed with 1011
};

// One client's WebSocket connection after its opening request: the 101
// answer, the frames in both directions and the closing handshake.
//
// Nothing is read until the socket is readable, and what is read lands in a
// buffer shared by the whole loop; the owner's dispatch sees each message
// there. An idle connection therefore holds no buffer and no coroutine, only
// this object and one pending wait.
//
// Its life, in three states:
//   open     messages are received and dispatched, and sent.
//   closing  our close frame (none after a failure) is queued behind what was
//            already queued; nothing more is dispatched; input is read and
//            dropped until the peer finishes, so that a reset never cuts our
//            close frame off; the socket closes once both sides are done, or
//            at the closing deadline.
//   closed   the socket is closed.
// Every way out of open, in one place:
//   the peer's close frame     -> closing, its status sent back (handleInput)
//   a bad or too large message -> closing, with 1002/1007/1009 (failReceiving)
//   the owner's close, goAway  -> closing, with no status or 1001 (closeSending)
//   the peer finished or dead  -> closing, then closed once drained (onReadable)
//   a backlog or budget cut    -> closing, with 1008, its queue dropped (closeBehind)
//   a message it cannot be sent-> closing, with 1011 (failSending)
//   a failed write, drop()     -> closed, at once (writeFailed, drop)
//
// The owner hears of two endings, each once and from a turn of its own: the
// end of receiving (no message is dispatched after it) and the closing of
// the socket.
class ClientConnection final : private CorkedSocket::Owner {
public:
    // windowBits: the compressor window agreed in the answer; 0 for none.
    ClientConnection(Socket socket, int windowBits, VeskClient& owner);

    // Queues the 101 answer and starts reading, early bytes first. Nothing
    // is dispatched, and nothing ends, before the caller's step has returned.
    void start(std::string answer, std::string early);

    bool sendingClosed() const noexcept { return state_ != State::open; }
    SendBudget& budget() noexcept { return corkedSocket_.budget(); }

    // Queues one message, or says why it was not.
    QueueResult queue(const Outgoing& message) noexcept;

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
    void handleInput(std::span<char> input);
    void handleMessage(std::string_view text);
    void endReceiving();
    void failReceiving(std::uint16_t code, std::string_view why = {});
    QueueResult closeForBacklog();
    void closeBehind(const std::string& why, std::string_view reason);
    void queuePong(std::string_view payload);
    bool fitsBacklog(std::size_t frameBytes) const noexcept;
    void enqueue(Outgoing message);
    QueueResult failSending(std::string_view why) noexcept;
    void endSending(std::uint16_t code, std::string_view reason = {});
    void startDeadline();
    void dropSocket();
    void queueCloseFrame(std::uint16_t code, std::string_view reason);

    enum class State : std::uint8_t { open, closing, closed };

    VeskClient& owner_;
    CorkedSocket corkedSocket_;
    FrameReader reader_;
    std::unique_ptr<boost::asio::steady_timer> deadline_;  // while closing
    std::uint8_t windowBits_;  // compressor window agreed with the peer; 0: uncompressed
    State state_ = State::open;
    bool receivingEnded_ = false;  // told to the owner
    bool readPending_ = false;   // a wait for input (or the early bytes) is on its way
    bool peerFinished_ = false;  // no more input will come
};

}  // namespace vesk::detail
