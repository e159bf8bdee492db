/*
 * Carries the channel over a Unix-domain socket. The listener first probes its path, clears a dead
 * socket file, then opens, binds and listens; after that each asyncAccept call takes one
 * connection.
 */
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>

#include "headless/channel_transport.hpp"

namespace marlinth {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

std::string defaultChannelPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset: "/run/user/1000" gives
    // /run/user/1000/marlinth-service.sock, "" gives /tmp/marlinth-service.sock.
    return std::string(runtime && *runtime ? runtime : "/tmp") + "/marlinth-service.sock";
}

ChannelStream connectToChannel(const asio::any_io_executor& executor, const std::string& path) {
    local::socket socket(executor);
    boost::system::error_code ec;
    socket.connect(local::endpoint(path), ec);
    if (ec)
        throw std::system_error(std::error_code(ec), "connect " + path);
    return socket;
}

struct ChannelListener::State {
    explicit State(const asio::any_io_executor& executor) : acceptor(executor) {}
    local::acceptor acceptor;
    std::string path;
};

ChannelListener::ChannelListener(const asio::any_io_executor& executor, std::string path)
    : state_(std::make_shared<State>(executor)) {
    state_->path = std::move(path);
    // Names the stored path, because the parameter has just been moved from.
    const std::string& where = state_->path;
    {
        // A socket that nobody answers on is left over from an earlier run.
        local::socket probe(executor);
        boost::system::error_code ec;
        probe.connect(local::endpoint(where), ec);
        if (!ec)
            throw std::runtime_error("another service is already listening on " + where);
        // Only a refused connection leads to removal. A missing file needs none, and after other
        // errors the file stays and bind reports the trouble.
        if (ec == asio::error::connection_refused)
            std::remove(where.c_str());
    }
    boost::system::error_code ec;
    state_->acceptor.open(local(), ec);
    if (!ec)
        state_->acceptor.bind(local::endpoint(where), ec);
    if (!ec)
        state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("service channel " + where + ": " + ec.message());
}

ChannelListener::~ChannelListener() {
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    // Closing a Unix-domain socket leaves its file behind, so the name is removed separately.
    std::remove(state_->path.c_str());
}

void ChannelListener::asyncAccept(AcceptHandler handler) {
    // The acceptor makes the new socket itself and moves it into the handler.
    state_->acceptor.async_accept(std::move(handler));
}

}  // namespace marlinth
