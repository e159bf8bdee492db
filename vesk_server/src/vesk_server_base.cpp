#include "vesk/vesk_server_base.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "detail/accepted_socket.hpp"
#include "detail/corked_socket.hpp"
#include "detail/envelope.hpp"
#include "detail/frame.hpp"
#include "detail/net.hpp"
#include "detail/output.hpp"
#include "detail/opening_handshake.hpp"

namespace vesk {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace {

// After a failed accept (out of descriptors, say), wait this long before the next.
constexpr auto acceptBackoff = std::chrono::milliseconds(100);
// Connections accepted in one turn of the loop beyond the first, at most: a
// crowd arriving at once is answered in batches, and the connected clients'
// traffic is served between them.
constexpr int acceptsPerTurn = 32;

// Completion of a top-level coroutine: an escaped failure becomes one
// developer-log line, and the loop runs on.
auto logFailure() {
    return [](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (const boost::system::system_error& e) {
            devLog(e.code().message());
        } catch (const std::exception& e) {
            devLog(e.what());
        }
    };
}

}  // namespace

VeskServer::VeskServer(tcp::acceptor acceptor, detail::DeadPeerDetection detection)
    : acceptor_(std::move(acceptor)),
      deadPeerDetection_(detection),
      sendBudget_(detail::TurnFlusher::of(acceptor_.get_executor()).budget()) {
    detail::prepareListener(acceptor_, deadPeerDetection_);
    // So that taking the waiting connections after the first never blocks.
    acceptor_.non_blocking(true);
}

VeskServer::~VeskServer() {
    clientsById_.forEach([](const std::shared_ptr<VeskClient>& client) { client->orphan(); });
}

void VeskServer::setAllowedOrigins(std::vector<std::string> origins) {
    allowedOrigins_ = origins.empty()
                          ? nullptr
                          : std::make_shared<const std::vector<std::string>>(std::move(origins));
}

std::shared_ptr<VeskServer> VeskServer::fromServer(tcp::acceptor acceptor,
                                                   detail::DeadPeerDetection detection) {
    std::shared_ptr<VeskServer> server(new VeskServer(std::move(acceptor), detection));
    // Log lines go out with the turn's network writes, once its input is handled.
    detail::collectDevLogOnThisLoop(
        [&flusher = detail::TurnFlusher::of(server->acceptor_.get_executor())](
            std::function<void()> write) { flusher.afterFlush(std::move(write)); });
    asio::co_spawn(
        server->acceptor_.get_executor(), [server] { return server->handleServer(); },
        logFailure());
    return server;
}

asio::awaitable<void> VeskServer::handleServer() {
    auto self = shared_from_this();
    asio::steady_timer backoff(acceptor_.get_executor());
    const auto loop = detail::loopExecutor(acceptor_.get_executor());
    bool failing = false;
    for (;;) {
        auto [ec, socket] =
            co_await acceptor_.async_accept(loop, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open())
                co_return;
            if (!failing)
                devLog("accept failed, retrying: " + ec.message());
            failing = true;
            backoff.expires_after(acceptBackoff);
            co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (failing)
            devLog("accepting again");
        failing = false;
        handleAccepted(std::move(socket));
        // Whoever else is waiting is taken in this same turn, so that their
        // answers and log lines go out together. A failure here is left for
        // the next async_accept to meet (a closed listener's included).
        for (int more = 0; more < acceptsPerTurn; ++more) {
            detail::Socket next(loop);
            acceptor_.accept(next, ec);
            if (ec)
                break;
            handleAccepted(std::move(next));
        }
    }
}

void VeskServer::handleAccepted(detail::Socket&& socket) {
    detail::prepareAccepted(socket, deadPeerDetection_);
    detail::readUpgrade(std::move(socket), allowedOrigins_,
                        [weak = weak_from_this()](detail::PendingUpgrade&& upgrade) {
                            if (const auto server = weak.lock())
                                server->handleClient(std::move(upgrade));
                        });
}

// No co_await: the client can neither deliver nor end before it is stored,
// announced and hooked, so the host's handlers see its every message.
void VeskServer::handleClient(detail::PendingUpgrade&& upgrade) {
    if (goneAway_) {
        static constexpr std::string_view unavailable =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::system::error_code ignored;
        upgrade.socket.write_some(asio::buffer(unavailable.data(), unavailable.size()), ignored);
        upgrade.socket.close(ignored);
        return;
    }
    auto client = VeskClient::create(std::move(upgrade), adaptersByTypeName_, eventNames_);
    onConnect(client);
    hookDisconnect(client);
}

void VeskServer::onConnect(const std::shared_ptr<VeskClient>& client) {
    clientsById_.insert(client);
    auto callback = connectCallback;
    callback(client);
}

// The hook holds the server by a plain pointer: a server that goes orphans
// its clients first (see ~VeskServer), which drops this hook.
void VeskServer::hookDisconnect(const std::shared_ptr<VeskClient>& client) {
    client->disconnectCallback = [server = this](const std::shared_ptr<VeskClient>& departed) {
        const auto keep = server->shared_from_this();
        server->clientsById_.erase(departed->id());
        auto callback = server->disconnectCallback;
        callback(departed);
        server->leaveIfEmpty();
    };
}

void VeskServer::goAway(std::chrono::milliseconds bound, std::function<void()> whenGone) {
    if (std::exchange(goneAway_, true))
        return;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    whenGone_ = std::move(whenGone);
    clientsById_.forEach([](const std::shared_ptr<VeskClient>& client) { client->goAway(); });
    goAwayBound_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor(), bound);
    goAwayBound_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        const auto server = weak.lock();
        if (ec || !server)
            return;
        // Whoever has not answered by now is dropped, as a vanished device
        // is; endings are posted, so the table does not change meanwhile.
        server->clientsById_.forEach(
            [](const std::shared_ptr<VeskClient>& client) { client->dropConnection(); });
    });
    leaveIfEmpty();
}

void VeskServer::leaveIfEmpty() {
    if (!goneAway_ || !whenGone_ || !clientsById_.empty())
        return;
    if (goAwayBound_)
        goAwayBound_->cancel();
    std::exchange(whenGone_, nullptr)();
}

// With no recipient nothing is written, so nothing can fail.
void VeskServer::broadcastValue(const VeskClient& sender, std::string_view event,
                                const boost::json::value& data) {
    // A sender that is no longer in the table is not subtracted: with 3 clients listed, a listed
    // sender leaves 2 others, an unlisted one 3. A listed sender on its own gives 1 - 1 = 0, and
    // the JSON is not written.
    const std::size_t others = clientsById_.size() - (clientsById_.contains(sender.id()) ? 1 : 0);
    if (others > 0)
        broadcastText(sender, event, detail::writeJson(data));
}

void VeskServer::broadcastText(const VeskClient& sender, std::string_view event,
                               std::string_view data) {
    // Framed once, for the first recipient, and shared by all of them.
    detail::Outgoing message;
    clientsById_.forEach([&](const std::shared_ptr<VeskClient>& client) {
        if (client.get() == &sender)
            return;
        if (!message)
            message = detail::makeTextMessage(sendBudget_, detail::EnvelopeText(event, data));
        client->queueEncoded(message);
    });
}

}  // namespace vesk
