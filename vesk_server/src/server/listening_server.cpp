#include "server/listening_server.hpp"

#include <sstream>
#include <string_view>
#include <system_error>

#include "http/opening_handshake.hpp"
#include "io/accepted_socket.hpp"
#include "loop/loop_context.hpp"
#include "loop/output.hpp"

namespace vesk::detail {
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

// The platform's error as std::system_error, whose what() reads "bind <ep>: <reason>".
// Boost's conversion keeps Winsock codes meaningful (text, and conditions such
// as address_in_use), which std::system_category of mingw does not know.
void check(boost::system::error_code ec, const std::string& what) {
    if (ec)
        throw std::system_error(std::error_code(ec), what);
}

}  // namespace

asio::awaitable<std::shared_ptr<VeskServer>> createServerOn(tcp::endpoint endpoint,
                                                            DeadPeerDetection detection) {
    std::ostringstream printed;
    printed << endpoint;  // an IPv6 address in brackets: "[::1]:3456"
    const std::string where = printed.str();
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    check(ec, "open " + where);
#ifdef _WIN32
    // Windows lets SO_REUSEADDR share a bound port; take it exclusively instead.
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                        ec);
#else
    // Lets a restart bind while old connections linger in TIME_WAIT; on POSIX
    // it never lets a second listener share the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    check(ec, "set options on " + where);
    acceptor.bind(endpoint, ec);
    check(ec, "bind " + where);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    check(ec, "listen " + where);
    co_return ListeningServer::start(std::move(acceptor), detection);
}

ListeningServer::ListeningServer(tcp::acceptor acceptor, DeadPeerDetection detection)
    : acceptor_(std::move(acceptor)),
      deadPeerDetection_(detection),
      sendBudget_(LoopContext::of(acceptor_.get_executor()).budget()),
      receiveBudget_(LoopContext::of(acceptor_.get_executor()).receiveBudget()) {
    receiveBudget_.setStallDeadline(deadPeerDetection_.stalledMessage);
    prepareListener(acceptor_, deadPeerDetection_);
    // So that taking the waiting connections after the first never blocks.
    acceptor_.non_blocking(true);
}

ListeningServer::~ListeningServer() {
    clientsById_.forEach([](const std::shared_ptr<VeskClient>& client) {
        static_cast<ClientConnection&>(*client).orphan();
    });
}

std::shared_ptr<ListeningServer> ListeningServer::self() {
    return std::static_pointer_cast<ListeningServer>(shared_from_this());
}

std::shared_ptr<ListeningServer> ListeningServer::start(tcp::acceptor acceptor,
                                                        DeadPeerDetection detection) {
    std::shared_ptr<ListeningServer> server(new ListeningServer(std::move(acceptor), detection));
    // Log lines go out with the turn's network writes, once its input is handled.
    LoopContext::of(server->acceptor_.get_executor()).collectDevLog();
    asio::co_spawn(
        server->acceptor_.get_executor(), [server] { return server->handleServer(); },
        logFailure());
    return server;
}

void ListeningServer::setMaxMessageBytes(std::size_t bytes) noexcept {
    maxMessageBytes_ = bytes;
    receiveBudget_.setMessageCap(bytes);
}

void ListeningServer::setAllowedOrigins(std::vector<std::string> origins) {
    admission_.allowedOrigins =
        origins.empty() ? nullptr
                        : std::make_shared<const std::vector<std::string>>(std::move(origins));
}

void ListeningServer::setDeviceKeys(std::shared_ptr<const DeviceKeys> keys) {
    if (keys && !admission_.keyRefusals)
        admission_.keyRefusals = std::make_shared<RefusalLog>();
    admission_.deviceKeys = std::move(keys);
    if (!admission_.deviceKeys)
        return;
    // Closing posts the client's end, so the table does not change meanwhile.
    clientsById_.forEach(
        [&keys = *admission_.deviceKeys](const std::shared_ptr<VeskClient>& client) {
            auto& connection = static_cast<ClientConnection&>(*client);
            if (!connection.admittedWith() || !keys.holds(*connection.admittedWith()))
                connection.revoke();
        });
}

asio::awaitable<void> ListeningServer::handleServer() {
    auto keep = self();
    asio::steady_timer backoff(acceptor_.get_executor());
    const auto loop = loopExecutor(acceptor_.get_executor());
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
            Socket next(loop);
            acceptor_.accept(next, ec);
            if (ec)
                break;
            handleAccepted(std::move(next));
        }
    }
}

void ListeningServer::handleAccepted(Socket&& socket) {
    prepareAccepted(socket, deadPeerDetection_);
    readUpgrade(std::move(socket), admission_,
                [weak = std::weak_ptr<ListeningServer>(self())](PendingUpgrade&& upgrade) {
                    if (const auto server = weak.lock())
                        server->handleClient(std::move(upgrade));
                });
}

// No co_await: the client can neither deliver nor end before it is stored,
// announced and hooked, so the host's handlers see its every message.
void ListeningServer::handleClient(PendingUpgrade&& upgrade) {
    if (goneAway_) {
        static constexpr std::string_view unavailable =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::system::error_code ignored;
        upgrade.socket.write_some(asio::buffer(unavailable.data(), unavailable.size()), ignored);
        upgrade.socket.close(ignored);
        return;
    }
    auto client = ClientConnection::create(std::move(upgrade), adaptersByTypeName_, eventNames_,
                                           maxMessageBytes_);
    onConnect(client);
    hookDisconnect(client);
}

void ListeningServer::onConnect(const std::shared_ptr<ClientConnection>& client) {
    clientsById_.insert(client);
    auto callback = connectCallback;
    callback(client);
}

// The hook holds the server by a plain pointer: a server that goes orphans
// its clients first (see ~ListeningServer), which drops this hook.
void ListeningServer::hookDisconnect(const std::shared_ptr<ClientConnection>& client) {
    client->disconnectCallback = [server = this](const std::shared_ptr<VeskClient>& departed) {
        const auto keep = server->self();
        server->clientsById_.erase(departed->id());
        auto callback = server->disconnectCallback;
        callback(departed);
        server->leaveIfEmpty();
    };
}

void ListeningServer::goAway(std::chrono::milliseconds bound, std::function<void()> whenGone) {
    if (std::exchange(goneAway_, true))
        return;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    whenGone_ = std::move(whenGone);
    clientsById_.forEach([](const std::shared_ptr<VeskClient>& client) { client->goAway(); });
    goAwayBound_ = std::make_unique<asio::steady_timer>(acceptor_.get_executor(), bound);
    goAwayBound_->async_wait(
        [weak = std::weak_ptr<ListeningServer>(self())](boost::system::error_code ec) {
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

void ListeningServer::leaveIfEmpty() {
    if (!goneAway_ || !whenGone_ || !clientsById_.empty())
        return;
    if (goAwayBound_)
        goAwayBound_->cancel();
    std::exchange(whenGone_, nullptr)();
}

}  // namespace vesk::detail
