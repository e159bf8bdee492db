#include "vesk_client_base.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "detail/client_id.hpp"
#include "detail/envelope.hpp"
#include "detail/net.hpp"
#include "detail/output.hpp"
#include "detail/upgrade.hpp"

namespace vesk {
namespace detail {
namespace {

// Larger incoming messages fail the connection with 1009.
constexpr std::size_t maxMessageBytes = 64u << 20;
// A read buffer grown past this by one large message is given back afterwards.
constexpr std::size_t keptReadBufferBytes = 64u << 10;
// How long a closing handshake (or the 101 answer) may take before the socket is dropped.
constexpr auto closingDeadline = std::chrono::seconds(30);

}  // namespace

// The write side of one client and the socket itself. Outgoing envelopes wait
// in one queue and go out one write at a time, the close frame last; nothing
// is written until the 101 answer is out.
class ClientConnection {
public:
    explicit ClientConnection(PendingUpgrade&& upgrade)
        : ws(std::move(upgrade.socket)), request(std::move(upgrade.request)) {
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        ws.set_option(deflate);
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = closingDeadline;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        ws.read_message_max(maxMessageBytes);
        ws.auto_fragment(false);
        ws.text(true);
    }

    WebSocket ws;
    UpgradeRequest request;  // emptied once the upgrade is answered

    bool sendingClosed() const noexcept { return sendingClosed_; }

    // Queues one text message; returns false once sending is closed.
    bool queue(std::shared_ptr<const std::string> text, const std::shared_ptr<VeskClient>& owner) {
        if (sendingClosed_)
            return false;
        queue_.push_back(std::move(text));
        if (!writing_ && upgraded_)
            writeNext(owner);
        return true;
    }

    void upgradeDone(const std::shared_ptr<VeskClient>& owner) {
        upgraded_ = true;
        request = {};
        if (!writing_ && head_ < queue_.size())
            writeNext(owner);
    }

    // Ends sending: the close frame follows whatever is queued.
    void closeSending(const std::shared_ptr<VeskClient>& owner) {
        if (sendingClosed_)
            return;
        sendingClosed_ = true;
        deadline_.emplace(ws.get_executor());
        deadline_->expires_after(closingDeadline);
        deadline_->async_wait([this, owner](boost::system::error_code ec) {
            if (!ec)
                dropSocket();
        });
        if (!writing_)
            finishWriting(owner);
    }

    // Called once the write side is done; set by the client.
    std::function<void()> onWriteSideDone;

private:
    void writeNext(const std::shared_ptr<VeskClient>& owner) {
        writing_ = true;
        const auto& text = *queue_[head_];
        ws.async_write(asio::buffer(text), [this, owner](boost::system::error_code ec, std::size_t) {
            writing_ = false;
            if (ec) {
                dropSocket();
                sendingClosed_ = true;
                clearQueue();
                writeSideDone();
                return;
            }
            if (++head_ < queue_.size())
                return writeNext(owner);
            clearQueue();
            if (sendingClosed_)
                finishWriting(owner);
        });
    }

    void finishWriting(const std::shared_ptr<VeskClient>& owner) {
        clearQueue();
        if (!upgraded_ || !ws.is_open()) {
            dropSocket();
            return writeSideDone();
        }
        ws.async_close(websocket::close_reason{}, [this, owner](boost::system::error_code) {
            dropSocket();
            writeSideDone();
        });
    }

    void clearQueue() {
        queue_.clear();
        head_ = 0;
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

    std::vector<std::shared_ptr<const std::string>> queue_;
    std::size_t head_ = 0;
    bool upgraded_ = false;
    bool writing_ = false;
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
    auto [acceptError] = co_await connection.ws.async_accept(
        connection.request, asio::as_tuple(asio::use_awaitable));
    if (!acceptError) {
        connection.upgradeDone(self);
        beast::flat_buffer buffer;
        try {
            for (;;) {
                auto [ec, size] = co_await connection.ws.async_read(
                    buffer, asio::as_tuple(asio::use_awaitable));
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
    sendEncoded(std::make_shared<const std::string>(detail::encodeEnvelope(event, data)));
}

void VeskClient::sendEncoded(std::shared_ptr<const std::string> text) {
    if (!socket_->queue(std::move(text), shared_from_this()))
        throw std::logic_error("send on a closed connection");
}

bool VeskClient::queueEncoded(const std::shared_ptr<const std::string>& text) noexcept {
    return socket_->queue(text, shared_from_this());
}

void VeskClient::close() noexcept { socket_->closeSending(shared_from_this()); }

}  // namespace vesk
