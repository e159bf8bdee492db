#include "vesk_client_base.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "detail/client_id.hpp"
#include "detail/deflate_frame.hpp"
#include "detail/envelope.hpp"
#include "detail/frame.hpp"
#include "detail/net.hpp"
#include "detail/output.hpp"
#include "detail/upgrade.hpp"

namespace vesk {
namespace detail {
namespace {

// Larger incoming messages fail the connection with 1009.
constexpr std::size_t maxMessageBytes = 64u << 20;
// A recipient with more than this queued (beyond the message being written)
// is not reading: it is closed with 1008 so that it cannot hold the relay's memory.
constexpr std::size_t maxBacklogBytes = 64u << 20;
// A read buffer grown past this by one large message is given back afterwards.
constexpr std::size_t keptReadBufferBytes = 64u << 10;
// How long a closing handshake (or the 101 answer) may take before the socket is dropped.
constexpr auto closingDeadline = std::chrono::seconds(30);

}  // namespace

// The write side of one client. Messages go straight into the corking layer
// as frames shared with the other recipients: plain, or compressed once for
// everyone with the same agreed window. Nothing is written before the 101
// answer; the close frame comes last.
class ClientConnection {
public:
    explicit ClientConnection(PendingUpgrade&& upgrade)
        : ws(std::move(upgrade.socket)), request(std::move(upgrade.request)) {
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        deflate.server_no_context_takeover = true;  // so that one compressed frame serves all
        ws.set_option(deflate);
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = closingDeadline;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        // The answer names the extension only when compression was agreed.
        ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& answer) {
            windowBits_ = agreedServerWindowBits(answer[http::field::sec_websocket_extensions]);
        }));
        ws.read_message_max(maxMessageBytes);
        ws.auto_fragment(false);
        ws.text(true);
    }

    WebSocket ws;
    UpgradeRequest request;  // emptied once the upgrade is answered

    bool sendingClosed() const noexcept { return sendingClosed_; }

    // Queues one message; false once sending is closed.
    bool queue(const Outgoing& message, VeskClient& owner) {
        if (sendingClosed_)
            return false;
        if (backlogBytes() + message->frame.size() > maxBacklogBytes) {
            devLog("Client(" + owner.id() + ") is not reading: closed with 1008");
            closeForBacklog(owner);
            return true;  // this client is leaving, not the sender's fault
        }
        if (upgraded_) {
            ws.next_layer().enqueue(frameOf(message));
        } else {
            waiting_.push_back(message);
            waitingBytes_ += message->frame.size();
        }
        return true;
    }

    void upgradeDone(VeskClient& owner) {
        upgraded_ = true;
        request = {};
        ws.next_layer().onWriteFailed = [this, keep = owner.weak_from_this()] {
            if (keep.lock())
                writeFailed();
        };
        ws.next_layer().owner = owner.weak_from_this();
        for (const auto& message : waiting_) ws.next_layer().enqueue(frameOf(message));
        waiting_.clear();
        waitingBytes_ = 0;
    }

    // Ends sending: the close frame (no status) follows whatever is queued.
    void closeSending(VeskClient& owner) {
        if (sendingClosed_)
            return;
        sendingClosed_ = true;
        startDeadline(owner);
        startClose(owner, websocket::close_reason{});
    }

    std::function<void()> onWriteSideDone;  // called once, set by the client

private:
    Bytes frameOf(const Outgoing& message) const {
        return Bytes(message,
                     windowBits_ ? &compressedFrame(*message, windowBits_) : &message->frame);
    }

    std::size_t backlogBytes() const {
        const auto& layer = ws.next_layer();
        return waitingBytes_ + layer.backlogBytes() - layer.headBytes();
    }

    void closeForBacklog(VeskClient& owner) {
        sendingClosed_ = true;
        // Drop what the peer has not started to receive; memory comes back now.
        waiting_.clear();
        waitingBytes_ = 0;
        ws.next_layer().dropQueued();
        startDeadline(owner);
        startClose(owner, websocket::close_reason(websocket::close_code::policy_error,
                                                  "send backlog over 64 MiB"));
    }

    void startClose(VeskClient& owner, websocket::close_reason reason) {
        if (!upgraded_ || !ws.is_open()) {
            dropSocket();
            return writeSideDone();
        }
        ws.async_close(reason, [this, keep = owner.shared_from_this()](boost::system::error_code) {
            dropSocket();
            writeSideDone();
        });
    }

    void startDeadline(VeskClient& owner) {
        if (deadline_)
            return;
        deadline_.emplace(ws.get_executor());
        deadline_->expires_after(closingDeadline);
        deadline_->async_wait(
            [this, keep = owner.shared_from_this()](boost::system::error_code ec) {
                if (!ec)
                    dropSocket();
            });
    }

    void writeFailed() {
        sendingClosed_ = true;
        dropSocket();
        writeSideDone();
    }

    void dropSocket() {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    }

    void writeSideDone() {
        if (deadline_)
            deadline_->cancel();
        if (onWriteSideDone)
            std::exchange(onWriteSideDone, nullptr)();
    }

    std::vector<Outgoing> waiting_;  // until the upgrade is answered
    std::size_t waitingBytes_ = 0;
    int windowBits_ = 0;  // compressor window agreed with the peer; 0: uncompressed
    bool upgraded_ = false;
    bool sendingClosed_ = false;
    std::optional<asio::steady_timer> deadline_;
};

}  // namespace detail

VeskClient::VeskClient(detail::PendingUpgrade&& upgrade, AdapterRegistry& adaptersByTypeName)
    : socket_(std::make_unique<detail::ClientConnection>(std::move(upgrade))),
      id_(detail::drawClientId()),
      adaptersByTypeName_(adaptersByTypeName) {}

VeskClient::~VeskClient() = default;

std::shared_ptr<VeskClient> VeskClient::create(detail::PendingUpgrade&& upgrade,
                                               AdapterRegistry& adaptersByTypeName) {
    std::shared_ptr<VeskClient> client(new VeskClient(std::move(upgrade), adaptersByTypeName));

    std::weak_ptr<VeskClient> weak = client;
    client->socket_->onWriteSideDone = [weak] {
        if (auto alive = weak.lock())
            alive->partDone();
    };

    // co_spawn may run the loop up to its first wait right here; a wait's
    // completion is never delivered inside this call, so nothing is
    // dispatched and nothing ends before the caller's step is over.
    asio::co_spawn(
        client->socket_->ws.get_executor(), [client] { return client->handleEvents(); },
        [client](std::exception_ptr) { client->partDone(); });
    return client;
}

asio::awaitable<void> VeskClient::handleEvents() {
    auto& connection = *socket_;
    auto self = shared_from_this();
    auto [acceptError] = co_await connection.ws.async_accept(connection.request,
                                                             asio::as_tuple(asio::use_awaitable));
    if (!acceptError) {
        connection.upgradeDone(*this);
        beast::flat_buffer buffer;
        try {
            for (;;) {
                auto [ec, size] =
                    co_await connection.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                if (ec == websocket::error::message_too_big)
                    throw std::length_error("message larger than 64 MiB");
                if (ec)
                    break;  // the peer or the transport ended it: no error line
                if (!connection.ws.got_text())
                    throw std::invalid_argument("binary message");
                dispatch(std::string_view(static_cast<const char*>(buffer.data().data()), size));
                buffer.consume(size);
                if (buffer.capacity() > detail::keptReadBufferBytes)
                    buffer.shrink_to_fit();
            }
        } catch (const std::exception& e) {
            detail::printError(e.what());
        }
    }
    close();
}

// The connection is done when both the receive loop and the write side have
// finished; only then is disconnectCallback read and called.
void VeskClient::partDone() {
    if (--partsRunning_ == 0) {
        auto callback = disconnectCallback;
        callback(shared_from_this());
    }
}

void VeskClient::dispatch(std::string_view text) {
    detail::Envelope envelope = detail::decodeEnvelope(text);
    const auto found = handlersByEvent_.find(envelope.event);
    if (found == handlersByEvent_.end())
        return;
    const auto handler = found->second;  // survives the handler replacing itself
    (*handler)(envelope.data);
}

void VeskClient::storeHandler(std::string event, Handler handler) {
    handlersByEvent_.insert_or_assign(std::move(event),
                                      std::make_shared<const Handler>(std::move(handler)));
}

void VeskClient::sendValue(std::string_view event, const boost::json::value& data) {
    if (socket_->sendingClosed())
        throw std::logic_error("send on a closed connection");
    socket_->queue(detail::makeOutgoing(detail::encodeEnvelope(event, data)), *this);
}

bool VeskClient::queueEncoded(const detail::Outgoing& message) noexcept {
    return socket_->queue(message, *this);
}

void VeskClient::close() noexcept {
    socket_->closeSending(*this);
}

}  // namespace vesk
