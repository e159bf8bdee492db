#include "connection/client_connection.hpp"

#include <chrono>

#include <boost/asio/post.hpp>

#include "json/envelope.hpp"
#include "limits/byte_count.hpp"
#include "loop/loop_context.hpp"
#include "loop/output.hpp"
#include "ws/deflate_frame.hpp"
#include "ws/large_message.hpp"

namespace vesk::detail {
namespace {

// A recipient with more than this waiting behind the piece being written is
// not reading: it is closed with 1008 so that it cannot hold the relay's
// memory. A message is always queued to a recipient with nothing waiting, so
// any message that passed the cap on incoming ones reaches an idle reader.
constexpr std::size_t maxBacklogBytes = 64u << 20;
// Larger messages go to peers that agreed on compression uncompressed:
// compressing 256 KiB takes 2 to 9 ms per window on a shop PC.
constexpr std::size_t maxCompressedPayloadBytes = 256u << 10;
// How long a closing handshake may take before the socket is dropped.
constexpr auto closingDeadline = std::chrono::seconds(30);

constexpr std::uint16_t closeInternalError = 1011;

}  // namespace

struct ClientConnection::LargeInHand {
    std::shared_ptr<LargeMessage> message;
    std::string rest;
};

std::shared_ptr<ClientConnection> ClientConnection::create(PendingUpgrade&& upgrade,
                                                           AdapterRegistry& adaptersByTypeName,
                                                           EventNames& eventNames,
                                                           std::size_t maxMessageBytes) {
    // One allocation for the connection and its reference count.
    LoopContext& loop = LoopContext::of(upgrade.socket.get_executor());
    auto connection = std::make_shared<ClientConnection>(
        ConstructionKey(), loop, std::move(upgrade.socket), std::move(upgrade.tls),
        upgrade.answer.serverWindowBits, adaptersByTypeName, eventNames, maxMessageBytes);
    connection->deviceKey_ = std::move(upgrade.deviceKey);
    connection->start(std::move(upgrade.answer.text), std::move(upgrade.early));
    return connection;
}

ClientConnection::ClientConnection(ConstructionKey, LoopContext& loop, Socket socket,
                                   std::unique_ptr<TlsStream> tls, int windowBits,
                                   AdapterRegistry& adaptersByTypeName, EventNames& eventNames,
                                   std::size_t maxMessageBytes)
    : VeskClient(adaptersByTypeName),
      socket_(std::move(socket), std::move(tls), *this, loop.writeShare()),
      loop_(loop),
      reader_(maxMessageBytes, windowBits != 0),
      id_(ClientId::draw()),
      windowBits_(static_cast<std::uint8_t>(windowBits)),
      handlersByEvent_(eventNames) {}

void ClientConnection::start(std::string answer, std::string early) {
    enqueue(makeRawBytes(budget(), std::move(answer)));
    if (early.empty())
        return armRead();
    asio::post(socket_.tcp().get_executor(),
               [this, keep = keepAlive(), early = std::move(early)]() mutable {
                   // At most the few bytes that came with the opening request:
                   // what they start is counted, with no room set aside.
                   ReceiveRoom room(loop_.receiveBudget(), *this, 0);
                   handleInput(early, room);
                   if (!large_)
                       armRead();
               });
}

void ClientConnection::storeHandler(std::string event, VeskClient::Handler handler) {
    handlersByEvent_.store(std::move(event), std::move(handler));
}

void ClientConnection::orphan() noexcept {
    handlersByEvent_.clear();
    disconnectCallback = [](const std::shared_ptr<VeskClient>&) {};
}

tcp::endpoint ClientConnection::remoteEndpoint() const noexcept {
    boost::system::error_code ec;
    return socket_.tcp().remote_endpoint(ec);
}

// ---- Receiving: socket, frame reader, envelope, handler ----

// One wait per connection from start until the peer finishes or the socket
// closes; once closing, input is read and dropped until the peer finishes,
// so that our close frame is never cut off by a reset.
void ClientConnection::armRead() {
    // What TLS has taken off the socket already never makes it readable.
    if (socket_.hasBufferedInput())
        return asio::post(socket_.tcp().get_executor(),
                          [this, keep = keepAlive()] { onReadable({}); });
    socket_.tcp().async_wait(
        Socket::wait_read,
        forLongWait([this, keep = keepAlive()](boost::system::error_code ec) { onReadable(ec); }));
}

void ClientConnection::onReadable(boost::system::error_code ec) {
    if (life_ == Life::closed)
        return;
    if (!ec) {
        const Read read = readOnce(ec);
        // What TLS answers as it reads (key updates) waits to be sent like
        // frames do, and a peer that never takes it is closed like one
        // that never takes its frames.
        if (life_ == Life::open && socket_.sealedBytes() > maxBacklogBytes)
            closeBehind("is not reading", "send backlog over 64 MiB");
        switch (read) {
            case Read::more:
                return armRead();
            case Read::waiting:
                return;  // roomGranted, or largeChecked, reads on
            case Read::ended:
                break;
        }
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return armRead();
    // The peer has finished (or is dead): nothing more to read.
    peerFinished();
}

ClientConnection::Read ClientConnection::readOnce(boost::system::error_code& ec) {
    // Every connection of a loop reads into the loop's landing buffer: what
    // one read brings is handled before the next read.
    auto& landing = loop_.scratch().landing;
    if (life_ != Life::open) {
        socket_.readSome(landing, ec);
        return ec ? Read::ended : Read::more;
    }
    // Room for what this read may add to a partial message is set aside
    // before it; without any, the connection waits in line.
    ReceiveBudget& budget = loop_.receiveBudget();
    const FrameReader::ReadRoom plan = reader_.roomForRead(budget, landing.size());
    if (plan.limit == 0) {
        budget.wait(reader_.ensureHold(), *this, plan.wanted);
        return Read::waiting;
    }
    ReceiveRoom room(budget, *this, plan.allowance);  // what is not used goes back
    if (const std::span<char> direct =
            plan.inPlace ? std::span<char>() : reader_.directTarget(room, plan.limit);
        !direct.empty()) {
        const std::size_t size = socket_.readSome(direct, ec);
        reader_.received(ec ? 0 : size, direct.size());
        if (ec)
            return Read::ended;
        reader_.hold()->progressed(size);
        handleInput({}, room);
        return large_ ? Read::waiting : Read::more;
    }
    const std::size_t size = socket_.readSome(std::span<char>(landing).first(plan.limit), ec);
    if (ec)
        return Read::ended;
    if (ReceiveHold* hold = reader_.hold())
        hold->progressed(size);
    handleInput(std::span<char>(landing).first(size), room);
    return large_ ? Read::waiting : Read::more;
}

// What a large message took is freed as soon as it has been handled, and
// all that is held for receiving once the connection no longer receives,
// with no wait for some other connection's input.
void ClientConnection::handleInput(std::span<char> input, ReceiveRoom& room) {
    receiving_ = true;
    handleItems(input, room);
    receiving_ = false;
    if (const std::size_t freed = FrameReader::releaseInflated(loop_.scratch()))
        loop_.giveBack().released(freed);
    if (life_ != Life::open)
        stopReceiving();
}

// Dispatches each complete message of input, answers pings, and leaves open
// on the peer's close or a failure.
void ClientConnection::handleItems(std::span<char> input, ReceiveRoom& room) {
    while (life_ == Life::open) {
        const PeerItem item = reader_.next(input, loop_.scratch(), room);
        switch (item.kind) {
            case PeerItem::Kind::needMore:
                return;
            case PeerItem::Kind::text:
                dispatch(item.payload);
                break;
            case PeerItem::Kind::largeText:
                return checkOffLoop(item, input);
            case PeerItem::Kind::binary:
                return failReceiving(0, "binary message");
            case PeerItem::Kind::ping:
                queuePong(item.payload);
                break;
            case PeerItem::Kind::pong:
                break;
            case PeerItem::Kind::close:
                return beginClosing(item.code);  // the peer's status comes back to it
            case PeerItem::Kind::failure:
                // A message over the cap fails like a bad message; any other
                // protocol failure ends the connection without an error line.
                if (item.code == closeTooBig)
                    return failReceiving(
                        item.code, "message larger than " + byteCount(reader_.maxMessageBytes()));
                return failReceiving(item.code);
        }
    }
}

// A message that is not a valid envelope, or whose handler throws, ends
// receiving: messages that have already arrived are never handled.
void ClientConnection::dispatch(std::string_view text) {
    try {
        dispatch(Envelope(text));
    } catch (const std::exception& e) {
        failReceiving(0, e.what());
    }
}

void ClientConnection::dispatch(const Envelope& envelope) {
    ++eventsIn_;
    handlersByEvent_.call(envelope.event(), EventData(envelope));
}

// A large message is checked on the loop's worker thread, and nothing more
// is read or handled until it has been dispatched: messages keep their
// order. What followed it in this read waits with it.
void ClientConnection::checkOffLoop(const PeerItem& item, std::span<char> rest) {
    auto message = std::make_shared<LargeMessage>(reader_.takeMessage(item.payload),
                                                  item.compressed, reader_.maxMessageBytes());
    large_ =
        std::make_unique<LargeInHand>(LargeInHand{message, std::string(rest.begin(), rest.end())});
    loop_.worker().submit([message = std::move(message)] { message->prepare(); },
                          [this, keep = keepAlive()] {
                              try {
                                  largeChecked();
                              } catch (...) {
                                  closeNowNoThrow();
                              }
                          });
}

// Back from the worker: the message is dispatched (or fails the connection
// as it would have on the loop), then what followed it is handled, and
// reading goes on; once closing, to drop input until the peer finishes.
void ClientConnection::largeChecked() {
    if (life_ == Life::closed) {
        loop_.giveBack().released(large_->message->workBytes());
        large_.reset();
        return;
    }
    const LargeMessage& message = *large_->message;
    receiving_ = true;
    if (life_ == Life::open) {
        if (const Envelope* envelope = message.envelope()) {
            // A handler that logs the value has it written from where it
            // lies; lent only while it runs, however it ends.
            loop_.lendToLog(large_->message, message.text());
            struct Lent {
                LoopContext& loop;
                ~Lent() { loop.lendToLog(nullptr, {}); }
            } lent{loop_};
            try {
                dispatch(*envelope);
            } catch (const std::exception& e) {
                failReceiving(0, e.what());
            }
        } else {
            failReceiving(message.failureCode(), message.failureText());
        }
    }
    receiving_ = false;
    std::string rest = std::move(large_->rest);
    loop_.giveBack().released(large_->message->workBytes());
    large_.reset();
    if (life_ == Life::open && !rest.empty()) {
        ReceiveRoom room(loop_.receiveBudget(), *this, 0);
        handleInput(std::span<char>(rest.data(), rest.size()), room);
    } else if (life_ != Life::open) {
        stopReceiving();
    }
    if (!large_ && life_ != Life::closed)
        armRead();
}

Outgoing ClientConnection::relayedAsItCame(SendBudget& budget, std::string_view event,
                                           std::string_view data) const {
    return large_ ? large_->message->relayed(budget, event, data) : nullptr;
}

// The error line is written, then the connection closes.
void ClientConnection::failReceiving(std::uint16_t code, std::string_view why) {
    if (!why.empty())
        printError(why);
    if (life_ == Life::open)
        beginClosing(code);
}

// Our side follows once what is queued is out.
void ClientConnection::peerFinished() {
    if (life_ == Life::open)
        beginClosing(0);
    if (life_ == Life::closed)
        return;
    if (socket_.backlogBytes() == 0)
        return closeNow();
    life_ = Life::closingPeerDone;
}

// ---- Sending: each recipient's queue ----

QueueResult ClientConnection::queue(const Outgoing& message) noexcept {
    if (life_ != Life::open)
        return QueueResult::notOpen;
    try {
        // A large message goes uncompressed (RFC 7692 section 6): compressing
        // it would hold the loop for as long as it takes, for every window.
        if (windowBits_ && message->payload().size() <= maxCompressedPayloadBytes) {
            const std::string_view& frame = compressedFrame(*message, windowBits_, loop_.scratch());
            if (!fitsBacklog(frame.size()))
                return closeBehind("is not reading", "send backlog over 64 MiB");
            socket_.enqueue(Bytes(message, &frame));
        } else {
            if (!fitsBacklog(message->frameBytes()))
                return closeBehind("is not reading", "send backlog over 64 MiB");
            enqueue(message);
        }
        ++eventsOut_;
        return QueueResult::queued;
    } catch (const std::exception& e) {
        return failSending(e.what());
    }
}

// Pongs count in the backlog like messages: a peer that pings and never
// reads is closed like any other peer that does not read.
void ClientConnection::queuePong(std::string_view payload) {
    Outgoing pong = makeControlFrame(budget(), pongFrame, payload);
    if (!fitsBacklog(pong->frameBytes())) {
        closeBehind("is not reading", "send backlog over 64 MiB");
        return;
    }
    enqueue(std::move(pong));
}

bool ClientConnection::fitsBacklog(std::size_t frameBytes) const noexcept {
    const std::size_t waiting = socket_.waitingBytes();
    return waiting == 0 ||
           waiting + frameBytes + CorkedSocket::pieceOverheadBytes <= maxBacklogBytes;
}

// The frame, in one piece or two (a large text's header, then the text).
void ClientConnection::enqueue(Outgoing message) {
    if (message->body)
        socket_.enqueue(Bytes(message, &message->frameView));
    const std::string_view& last = message->body ? message->body->view : message->frameView;
    socket_.enqueue(Bytes(std::move(message), &last));
}

// ---- Closing ----

void ClientConnection::close(std::uint16_t code) {
    if (life_ == Life::open)
        beginClosing(code);
}

// open -> closing: nothing more is dispatched; the close frame follows what
// is queued, and the socket closes once both sides are done or at the deadline.
void ClientConnection::beginClosing(std::uint16_t code, std::string_view reason) {
    life_ = Life::closing;
    if (!receiving_)
        stopReceiving();
    queueCloseFrame(code, reason);
    socket_.closeQueued();
    startDeadline();
}

// The message under way will never be dispatched: its memory goes now
// (inside handleInput, at its end: a handler may still read the payload).
// One that was waiting for room had no read pending: it reads again, to
// drop input until the peer finishes.
void ClientConnection::stopReceiving() noexcept {
    const bool waited = reader_.hold() && reader_.hold()->waiting();
    reader_.discard();
    try {
        if (waited && life_ != Life::closed)
            armRead();
    } catch (...) {
        // Out of memory for the wait: the closing deadline drops the socket.
    }
}

// Called by the budget, which must not fail: should even the post (or the
// close) fail for want of memory, the socket is closed at once. Closed
// meanwhile, it has no other read to drop input with until the peer finishes.
void ClientConnection::roomGranted() {
    try {
        asio::post(socket_.tcp().get_executor(), [this, keep = keepAlive()] {
            if (life_ != Life::closed)
                onReadable({});
        });
    } catch (...) {
        closeNowNoThrow();
    }
}

// The budget lets go of this connection's partial message: the room it holds
// goes to those waiting.
void ClientConnection::letGo(ReceiveHold::Verdict verdict) {
    try {
        const std::string held = byteCount(reader_.hold() ? reader_.hold()->bytes() : 0) + " held";
        switch (verdict) {
            case ReceiveHold::Verdict::stalled:
                devLog(clientLogName(id()) + " sent part of a message (" + held +
                       ") and nothing more: closed with 1008");
                return beginClosing(closePolicy, "message stalled");
            case ReceiveHold::Verdict::tooSlow:
                devLog(clientLogName(id()) + " sent part of a message (" + held + ") at under " +
                       byteCount(ReceiveBudget::minPaceBytesPerSecond) +
                       "/s while others waited for room: closed with 1008");
                return beginClosing(closePolicy, "message too slow while others wait");
            case ReceiveHold::Verdict::heldTooLong:
                devLog(clientLogName(id()) + " sent part of a message (" + held +
                       ") the slowest while another waited too long for room: closed with 1008");
                return beginClosing(closePolicy, "message held too long while others wait");
        }
    } catch (...) {
        closeNowNoThrow();
    }
}

void ClientConnection::revoke() {
    if (life_ != Life::open)
        return;
    closeBehind(deviceKey_
                    ? "was admitted with the key of " + deviceKey_->name + ", no longer listed"
                    : std::string("was admitted without a key, which is now asked"),
                "device key revoked");
}

void ClientConnection::closeNowNoThrow() noexcept {
    try {
        closeNow();
    } catch (...) {
        life_ = Life::closed;
        reader_.discard();
    }
}

// -> closed: the socket goes at once with whatever is queued.
void ClientConnection::closeNow() {
    if (std::exchange(life_, Life::closed) == Life::closed)
        return;
    if (!receiving_)
        stopReceiving();
    socket_.discard();
    if (deadline_)
        deadline_->cancel();
    boost::system::error_code ignored;
    socket_.tcp().close(ignored);
    tellEnded();
}

// Posted, so that the client never hears of its end in the middle of a
// broadcast or a handler. disconnectCallback is read only then: it may have
// been replaced meanwhile.
void ClientConnection::tellEnded() {
    asio::post(socket_.tcp().get_executor(), [self = shared_from_this()] {
        auto callback = self->disconnectCallback;
        callback(self);
    });
}

// Nothing this recipient was sent is lost in silence: it is closed with
// 1011, and the sender and every other recipient go on. Should even the
// close fail (out of memory), the socket is closed at once.
QueueResult ClientConnection::failSending(std::string_view why) noexcept {
    try {
        devLog(clientLogName(id()) + " could not be sent a message (" + std::string(why) +
               "): closed with 1011");
        socket_.dropQueued();
        beginClosing(closeInternalError);
    } catch (...) {
        try {
            closeNow();
        } catch (...) {
            life_ = Life::closed;
        }
    }
    return QueueResult::failed;
}

// A peer that falls behind: what it has not started to receive is dropped,
// so memory comes back now, and the close follows the frame on the wire.
QueueResult ClientConnection::closeBehind(const std::string& why, std::string_view reason) {
    devLog(clientLogName(id()) + " " + why + ": closed with 1008");
    socket_.dropQueued();
    beginClosing(closePolicy, reason);
    return QueueResult::closedForBacklog;
}

// The send budget lets go of the connection that holds the most. An open one
// is closed like a peer that falls behind; one already closing would have
// its close frame wait behind a frame half on the wire that the peer is not
// taking, so it ends without one.
void ClientConnection::overBudget() {
    if (life_ == Life::open) {
        const std::size_t budgetMiB = budget().budget() >> 20;
        closeBehind("is furthest behind while the relay holds over " + std::to_string(budgetMiB) +
                        " MiB unsent",
                    "relay send budget exceeded");
        return;
    }
    const std::size_t heldMiB = socket_.backlogBytes() >> 20;
    devLog(clientLogName(id()) + " is closing and still holds " + std::to_string(heldMiB) +
           " MiB while the relay is over its budget: dropped");
    closeNow();
}

void ClientConnection::writeFailed() {
    closeNow();
}

// Everything queued, the close frame last, is out: our side of the stream
// ends here. The socket closes once the peer has finished too.
void ClientConnection::queueEmptied() {
    if (life_ == Life::closingPeerDone)
        return closeNow();
    if (life_ != Life::closing)
        return;
    socket_.shutdownSend();
}

// A close frame with code (none when 0) and reason.
void ClientConnection::queueCloseFrame(std::uint16_t code, std::string_view reason) {
    std::string body;
    if (code != 0) {
        body.push_back(static_cast<char>(code >> 8));
        body.push_back(static_cast<char>(code & 0xff));
        body.append(reason);
    }
    enqueue(makeControlFrame(budget(), closeFrame, body));
}

void ClientConnection::startDeadline() {
    deadline_ = std::make_unique<asio::steady_timer>(socket_.tcp().get_executor());
    deadline_->expires_after(closingDeadline);
    deadline_->async_wait([this, keep = keepAlive()](boost::system::error_code ec) {
        if (!ec)
            closeNow();
    });
}

}  // namespace vesk::detail
