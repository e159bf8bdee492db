/*
 * Starts a listener, then applies the caller's ServerOptions to it through the server's setters
 * before handing it over.
 */
#include "vesk/vesk_server_helper.hpp"

#include "server/listening_server.hpp"

namespace vesk {
namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<VeskServer>> Vesk::createServer() {
    co_return co_await createServer(ServerOptions{});
}

asio::awaitable<std::shared_ptr<VeskServer>> Vesk::createServer(ServerOptions options) {
    // Only the address comes from the options; the port is always 3456.
    auto server = co_await detail::createServerOn({options.listenAddress, 3456});
    // Before this resumes the caller, so before any request is read.
    server->setAllowedOrigins(std::move(options.allowedOrigins));
    server->setMaxMessageBytes(options.maxMessageBytes);
    server->setSendBudget(options.sendBudgetBytes);
    server->setReceiveBudget(options.receiveBudgetBytes);
    server->setDeviceKeys(std::move(options.deviceKeys));
    // Null credentials are passed on as they are; the listener makes its refusal log only once it
    // gets non-null ones.
    server->setTlsCredentials(std::move(options.tls));
    server->setRequireTls(options.requireTls);
    co_return server;
}

}  // namespace vesk
