#include "vesk/vesk_server_helper.hpp"

#include <sstream>
#include <string>
#include <system_error>

#include <boost/asio.hpp>

namespace vesk {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<std::shared_ptr<VeskServer>> Vesk::createServer() {
    co_return co_await createServer(ServerOptions{});
}

asio::awaitable<std::shared_ptr<VeskServer>> Vesk::createServer(ServerOptions options) {
    auto server = co_await detail::createServerOn({options.listenAddress, 3456});
    // Before this resumes the caller, so before any request is read.
    server->setAllowedOrigins(std::move(options.allowedOrigins));
    co_return server;
}

namespace detail {
namespace {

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
    co_return VeskServer::fromServer(std::move(acceptor), detection);
}

}  // namespace detail
}  // namespace vesk
