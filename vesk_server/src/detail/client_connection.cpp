#include "detail/client_connection.hpp"

#include <chrono>

#include <boost/asio/post.hpp>

#include "detail/deflate_frame.hpp"
#include "detail/loop_scratch.hpp"
#include "detail/output.hpp"
#include "vesk/vesk_client_base.hpp"

namespace vesk::detail {
namespace {

// Larger incoming messages fail the connection with 1009.
constexpr std::size_t maxMessageBytes = 64u << 20;
// A recipient with more than this waiting behind the piece being written is
// not reading: it is closed with 1008 so that it cannot hold the relay's
// memory. A message is always queued to a recipient with nothing waiting, so
// any message that passed the cap on incoming ones reaches an idle reader.
constexpr std::size_t maxBacklogBytes = 64u << 20;
// How long a closing handshake may take before the socket is dropped.
constexpr auto closingDeadline = std::chrono::seconds(30);

constexpr std::uint16_t closeInternalError = 1011;

std::string logName(const VeskClient& client) {
    return clientLogName(client.id());
}

}  // namespace

ClientConnection::ClientConnection(Socket socket, int windowBits, VeskClient& owner)
    : owner_(owner),
      corkedSocket_(std::move(socket), *this),
      reader_(maxMessageBytes, windowBits != 0),
      windowBits_(static_cast<std::uint8_t>(windowBits)) {}

void ClientConnection::start(std::string answer, std::string early) {
    enqueue(makeRawBytes(corkedSocket_.budget(), std::move(answer)));
    if (early.empty())
        return armRead();
    readPending_ = true;
    asio::post(corkedSocket_.tcp().get_executor(),
               [this, keep = keepAlive(), early = std::move(early)]() mutable {
                   readPending_ = false;
                   handleInput(early);
                   armRead();
               });
}

// ---- Sending ----

QueueResult ClientConnection::queue(const Outgoing& message) noexcept {
    if (state_ != State::open)
        return QueueResult::notOpen;
    try {
        const std::string& frame =
            windowBits_ ? compressedFrame(*message, windowBits_, corkedSocket_.scratch())
                        : message->frame;
        if (!fitsBacklog(frame.size()))
            return closeForBacklog();
        corkedSocket_.enqueue(Bytes(message, &frame));
        return QueueResult::queued;
    } catch (const std::exception& e) {
        return failSending(e.what());
    }
}

// Pongs count in the backlog like messages: a peer that pings and never
// reads is closed like any other peer that does not read.
void ClientConnection::queuePong(std::string_view payload) {
    Outgoing pong = makeControlFrame(corkedSocket_.budget(), pongFrame, payload);
    if (!fitsBacklog(pong->frame.size())) {
        closeForBacklog();
        return;
    }
    enqueue(std::move(pong));
}

bool ClientConnection::fitsBacklog(std::size_t frameBytes) const noexcept {
    const std::size_t waiting = corkedSocket_.waitingBytes();
    return waiting == 0 ||
           waiting + frameBytes + CorkedSocket::pieceOverheadBytes <= maxBacklogBytes;
}

void ClientConnection::enqueue(Outgoing message) {
    const std::string& frame = message->frame;
    corkedSocket_.enqueue(Bytes(std::move(message), &frame));
}

// ---- Closing: every way out of open ----

void ClientConnection::closeSending(std::uint16_t code) {
    if (state_ == State::open)
        endSending(code);
}

// open -> closing: nothing more is dispatched; the close frame follows what
// is queued, and the socket closes once both sides are done or at the deadline.
void ClientConnection::endSending(std::uint16_t code, std::string_view reason) {
    state_ = State::closing;
    endReceiving();
    queueCloseFrame(code, reason);
    startDeadline();
    corkedSocket_.whenDrained();
}

// Nothing this recipient was sent is lost in silence: it is closed with
// 1011, and the sender and every other recipient go on. Should even the
// close fail (out of memory), the socket is closed, which ends the rest.
QueueResult ClientConnection::failSending(std::string_view why) noexcept {
    try {
        devLog(logName(owner_) + " could not be sent a message (" + std::string(why) +
               "): closed with 1011");
        corkedSocket_.dropQueued();
        endSending(closeInternalError);
    } catch (...) {
        state_ = State::closing;
        boost::system::error_code ignored;
        corkedSocket_.tcp().close(ignored);
    }
    return QueueResult::failed;
}

QueueResult ClientConnection::closeForBacklog() {
    closeBehind("is not reading", "send backlog over 64 MiB");
    return QueueResult::closedForBacklog;
}

void ClientConnection::cutOff() {
    if (state_ != State::open)
        return;
    const std::size_t budgetMiB = corkedSocket_.budget().budget() >> 20;
    closeBehind("is furthest behind while the relay holds over " + std::to_string(budgetMiB) +
                    " MiB unsent",
                "relay send budget exceeded");
}

// A peer that falls behind: what it has not started to receive is dropped,
// so memory comes back now, and the close follows the frame on the wire.
void ClientConnection::closeBehind(const std::string& why, std::string_view reason) {
    devLog(logName(owner_) + " " + why + ": closed with 1008");
    corkedSocket_.dropQueued();
    endSending(closePolicy, reason);
}

// Its close frame would wait behind a frame half on the wire that the peer
// is not taking: the connection ends without one.
void ClientConnection::abandon() {
    const std::size_t heldMiB = corkedSocket_.backlogBytes() >> 20;
    devLog(logName(owner_) + " is closing and still holds " + std::to_string(heldMiB) +
           " MiB while the relay is over its budget: dropped");
    drop();
}

void ClientConnection::drop() {
    corkedSocket_.discard();
    dropSocket();
}

void ClientConnection::writeFailed() {
    dropSocket();
}

// A close frame with code (none when 0) and reason.
void ClientConnection::queueCloseFrame(std::uint16_t code, std::string_view reason) {
    std::string body;
    if (code != 0) {
        body.push_back(static_cast<char>(code >> 8));
        body.push_back(static_cast<char>(code & 0xff));
        body.append(reason);
    }
    enqueue(makeControlFrame(corkedSocket_.budget(), closeFrame, body));
}

void ClientConnection::startDeadline() {
    if (deadline_ || state_ == State::closed)
        return;
    deadline_ = std::make_unique<asio::steady_timer>(corkedSocket_.tcp().get_executor());
    deadline_->expires_after(closingDeadline);
    deadline_->async_wait([this, keep = keepAlive()](boost::system::error_code ec) {
        if (!ec)
            dropSocket();
    });
}

// Everything queued, the close frame last, is out: our side of the stream
// ends here. The socket closes once the peer has finished too.
void ClientConnection::drained() {
    if (state_ == State::closed)
        return;
    boost::system::error_code ignored;
    corkedSocket_.tcp().shutdown(Socket::shutdown_send, ignored);
    if (peerFinished_)
        return dropSocket();
    armRead();
}

// -> closed.
void ClientConnection::dropSocket() {
    if (std::exchange(state_, State::closed) == State::closed)
        return;
    endReceiving();
    if (deadline_)
        deadline_->cancel();
    boost::system::error_code ignored;
    corkedSocket_.tcp().close(ignored);
    asio::post(corkedSocket_.tcp().get_executor(),
               [keep = owner_.shared_from_this()] { keep->socketClosed(); });
}

// Told once, and posted, so that the owner never hears of an ending in the
// middle of a broadcast or a handler.
void ClientConnection::endReceiving() {
    if (std::exchange(receivingEnded_, true))
        return;
    asio::post(corkedSocket_.tcp().get_executor(),
               [keep = owner_.shared_from_this()] { keep->receivingEnded(); });
}

tcp::endpoint ClientConnection::remoteEndpoint() const noexcept {
    boost::system::error_code ec;
    return corkedSocket_.tcp().remote_endpoint(ec);
}

std::shared_ptr<void> ClientConnection::keepAlive() {
    return owner_.shared_from_this();
}

// ---- Receiving ----

// One wait per connection while the socket is open and the peer may still
// send; once closing, input is read and dropped until the peer finishes, so
// that our close frame is never cut off by a reset.
void ClientConnection::armRead() {
    if (readPending_ || state_ == State::closed || peerFinished_)
        return;
    readPending_ = true;
    corkedSocket_.tcp().async_wait(
        Socket::wait_read, forLongWait([this, keep = keepAlive()](boost::system::error_code ec) {
            readPending_ = false;
            onReadable(ec);
        }));
}

void ClientConnection::onReadable(boost::system::error_code ec) {
    if (!ec && readOnce(ec))
        return armRead();
    if (ec == asio::error::would_block || ec == asio::error::try_again)
        return armRead();
    // The peer has finished (or is dead, or the socket is gone): nothing
    // more to read. Our side follows once what is queued is out.
    peerFinished_ = true;
    closeSending();
    if (!corkedSocket_.backlogBytes())
        dropSocket();
}

bool ClientConnection::readOnce(boost::system::error_code& ec) {
    Socket& socket = corkedSocket_.tcp();
    // Every connection of a loop reads into the loop's landing buffer: what
    // one read brings is handled before the next read.
    auto& landing = corkedSocket_.scratch().landing;
    if (state_ != State::open) {
        socket.read_some(asio::buffer(landing.data(), landing.size()), ec);
        return !ec;
    }
    if (const std::span<char> direct = reader_.directTarget(); !direct.empty()) {
        const std::size_t size = socket.read_some(asio::buffer(direct.data(), direct.size()), ec);
        reader_.received(ec ? 0 : size);
        if (ec)
            return false;
        handleInput({});
        return true;
    }
    const std::size_t size = socket.read_some(asio::buffer(landing.data(), landing.size()), ec);
    if (ec)
        return false;
    handleInput(std::span<char>(landing).first(size));
    return true;
}

// Hands each complete message of input to the owner, answers pings, and
// leaves open on the peer's close or a failure.
void ClientConnection::handleInput(std::span<char> input) {
    while (state_ == State::open) {
        const PeerItem item = reader_.next(input, corkedSocket_.scratch());
        switch (item.kind) {
            case PeerItem::Kind::needMore:
                return;
            case PeerItem::Kind::text:
                handleMessage(item.payload);
                break;
            case PeerItem::Kind::binary:
                return failReceiving(0, "binary message");
            case PeerItem::Kind::ping:
                queuePong(item.payload);
                break;
            case PeerItem::Kind::pong:
                break;
            case PeerItem::Kind::close:
                return endSending(item.code);  // the peer's status comes back to it
            case PeerItem::Kind::failure:
                // A message over the cap fails like a bad message; any other
                // protocol failure ends the connection without an error line.
                return failReceiving(item.code, item.code == closeTooBig
                                                    ? "message larger than 64 MiB"
                                                    : std::string_view{});
        }
    }
}

void ClientConnection::handleMessage(std::string_view text) {
    try {
        owner_.dispatch(text);
    } catch (const std::exception& e) {
        failReceiving(0, e.what());
    }
}

// Ends receiving after a failed message: messages that have already arrived
// are never handled, the error line is written, then the connection closes.
void ClientConnection::failReceiving(std::uint16_t code, std::string_view why) {
    if (!why.empty())
        printError(why);
    closeSending(code);
}

}  // namespace vesk::detail
