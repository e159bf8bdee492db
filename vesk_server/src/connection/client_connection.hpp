#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "connection/client_id.hpp"
#include "connection/handler_table.hpp"
#include "http/opening_handshake.hpp"
#include "io/corked_socket.hpp"
#include "json/envelope.hpp"
#include "loop/loop_context.hpp"
#include "vesk/vesk_client_base.hpp"
#include "ws/frame.hpp"
#include "ws/frame_reader.hpp"

namespace vesk::detail {

// What queue() did with a message.
enum class QueueResult {
    queued,
    notOpen,           // sending had already ended: the connection is closing or closed
    closedForBacklog,  // this peer fell too far behind and is now closed with 1008
    failed,            // the message could not be prepared for this peer: closed with 1011
};

// One client's WebSocket connection after its opening request, and the
// VeskClient that the host sees: the 101 answer, the frames in both
// directions, the dispatch of each message to its handler, and the closing
// handshake. Its life is one state, kept here and nowhere else.
//
// Nothing is read until the socket is readable, and what is read lands in a
// buffer shared by the whole loop; each message is dispatched from there.
// An idle connection therefore holds no buffer and no coroutine, only this
// object and one pending wait.
//
// Its life:
//   open              messages are received and dispatched, and sent.
//   closing           our close frame (none after a failure) is queued behind
//                     what was already queued; nothing more is dispatched;
//                     input is read and dropped until the peer finishes, so
//                     that a reset never cuts our close frame off.
//   closingPeerDone   closing, and the peer has finished: closed as soon as
//                     our queue is out.
//   closed            the socket is closed; the client has been told.
// Two transitions end it. beginClosing (open -> closing), for:
//   the peer's close frame (its status is sent back), a bad or too large
//   message (1002/1007/1009), the owner's close or goAway (none or 1001),
//   the peer finishing or dying, a backlog or budget cut (1008, the queue
//   dropped), a message it cannot be sent (1011).
// closeNow (any -> closed), for: a failed write, the owner's drop, a closing
// connection the budget gives up on, the closing deadline, and a closing
// handshake that has finished on both sides.
class ClientConnection final : public VeskClient,
                               private CorkedSocket::Owner,
                               private ReceiveHold::Owner {
    // Only create can make the key that the constructor takes.
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    // Builds the client and starts its connection: queues the 101 answer and
    // starts reading, early bytes first. Nothing is dispatched, and nothing
    // ends, before the caller's current step has returned.
    // maxMessageBytes: larger incoming messages fail the connection with 1009.
    static std::shared_ptr<ClientConnection> create(PendingUpgrade&& upgrade,
                                                    AdapterRegistry& adaptersByTypeName,
                                                    EventNames& eventNames,
                                                    std::size_t maxMessageBytes);
    ClientConnection(ConstructionKey, LoopContext& loop, Socket socket,
                     std::unique_ptr<TlsStream> tls, int windowBits,
                     AdapterRegistry& adaptersByTypeName, EventNames& eventNames,
                     std::size_t maxMessageBytes);

    std::string_view id() const noexcept { return id_.text(); }
    std::chrono::system_clock::time_point connectedAt() const noexcept { return connectedAt_; }
    std::uint64_t eventsIn() const noexcept { return eventsIn_; }
    std::uint64_t eventsOut() const noexcept { return eventsOut_; }
    tcp::endpoint remoteEndpoint() const noexcept;
    SendBudget& budget() noexcept { return loop_.budget(); }
    bool isOpen() const noexcept { return life_ == Life::open; }
    // The device key it was admitted with; null when none was asked.
    const std::shared_ptr<const DeviceKey>& admittedWith() const noexcept { return deviceKey_; }
    // Its key is no longer listed: nothing more is sent to it, and it is
    // closed with 1008 "device key revoked".
    void revoke();

    void storeHandler(std::string event, VeskClient::Handler handler);
    // Stops dispatching and calling back: the server that made it is going.
    void orphan() noexcept;

    // Queues one message, or says why it was not.
    QueueResult queue(const Outgoing& message) noexcept;
    // While a large message of this connection is dispatched: that message,
    // framed for every recipient without a copy, when (event, data) is its
    // envelope's own. Null otherwise.
    Outgoing relayedAsItCame(SendBudget& budget, std::string_view event,
                             std::string_view data) const;

    // The owner's close: the close frame (with code, none when 0) follows
    // whatever is queued; the socket is closed once the peer has answered,
    // or after a deadline.
    void close(std::uint16_t code = 0);
    // Ends the connection at once, dropping whatever is still queued.
    void closeNow();

private:
    void closeNowNoThrow() noexcept;
    enum class Life : std::uint8_t { open, closing, closingPeerDone, closed };

    // The two transitions.
    void beginClosing(std::uint16_t code, std::string_view reason = {});

    // CorkedSocket::Owner
    void queueEmptied() override;
    void writeFailed() override;
    void overBudget() override;
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }

    // ReceiveHold::Owner
    void roomGranted() override;
    void letGo(ReceiveHold::Verdict verdict) override;

    // Receiving
    void start(std::string answer, std::string early);
    void armRead();
    void onReadable(boost::system::error_code ec);
    enum class Read : std::uint8_t { more, waiting, ended };
    Read readOnce(boost::system::error_code& ec);
    void handleInput(std::span<char> input, ReceiveRoom& room);
    void handleItems(std::span<char> input, ReceiveRoom& room);
    void stopReceiving() noexcept;
    void dispatch(std::string_view text);
    void checkOffLoop(const PeerItem& item, std::span<char> rest);
    void largeChecked();
    void dispatch(const Envelope& envelope);
    void failReceiving(std::uint16_t code, std::string_view why = {});
    void peerFinished();

    // Sending
    bool fitsBacklog(std::size_t frameBytes) const noexcept;
    void enqueue(Outgoing message);
    void queuePong(std::string_view payload);
    QueueResult failSending(std::string_view why) noexcept;
    QueueResult closeBehind(const std::string& why, std::string_view reason);
    void queueCloseFrame(std::uint16_t code, std::string_view reason);
    void startDeadline();
    void tellEnded();

    // Ordered so that no padding goes to waste: every idle connection holds one.
    CorkedSocket socket_;
    LoopContext& loop_;  // the loop it lives on, and what that lends it
    FrameReader reader_;
    std::unique_ptr<boost::asio::steady_timer> deadline_;  // while closing
    // While a large message is checked off the loop (reading waits): the
    // message, and the input that came after it.
    struct LargeInHand;
    std::unique_ptr<LargeInHand> large_;
    std::shared_ptr<const DeviceKey> deviceKey_;
    ClientId id_;
    std::uint8_t windowBits_;  // compressor window agreed with the peer; 0: uncompressed
    Life life_ = Life::open;
    bool receiving_ = false;  // inside handleInput: a message's payload may be in use
    std::chrono::system_clock::time_point connectedAt_ = std::chrono::system_clock::now();
    std::uint64_t eventsIn_ = 0;
    std::uint64_t eventsOut_ = 0;
    HandlerTable<VeskClient::Handler> handlersByEvent_;
};

}  // namespace vesk::detail
