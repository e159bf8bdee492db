/*
 * Speaks newline-ended JSON over the service channel, all on the calling thread. Writes block;
 * receive() runs the loop for one message at most, and what was read beyond its newline waits in
 * input_ for the next call.
 */
#include "support/ui_peer.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/json/parse.hpp>

namespace marlinth::test {
namespace asio = boost::asio;

namespace {

ChannelStream connectWithin10Seconds(const asio::any_io_executor& executor,
                                     const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        try {
            return connectToChannel(executor, path);
        } catch (const std::system_error& e) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no service channel at " + path + ": " + e.what());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

UiPeer::UiPeer(const std::string& path)
    : socket_(connectWithin10Seconds(context_.get_executor(), path)) {}

void UiPeer::request(std::string_view name, std::string_view argumentsJson) {
    // Both parts are inserted without escaping, so name must need none and argumentsJson must be
    // valid JSON.
    sendLine(R"({"name":")" + std::string(name) + R"(","arguments":)" + std::string(argumentsJson) +
             "}");
}

void UiPeer::sendLine(std::string_view line) {
    asio::write(socket_, asio::buffer(std::string(line) + "\n"));
}

std::optional<boost::json::value> UiPeer::receive(std::chrono::milliseconds timeout) {
    std::optional<std::size_t> size;
    asio::async_read_until(socket_, asio::dynamic_buffer(input_), '\n',
                           [&](boost::system::error_code ec, std::size_t n) {
                               if (!ec)
                                   size = n;
                           });
    context_.restart();
    context_.run_for(timeout);
    if (!size) {
        // The read's handler refers to the local size, so the cancelled read must finish before
        // this function returns.
        socket_.cancel();
        context_.restart();
        context_.run();
        return std::nullopt;
    }
    // size counts the newline: for {"a":1} it is 8, and the first 7 characters are parsed.
    const auto value = boost::json::parse(input_.substr(0, *size - 1));
    input_.erase(0, *size);
    return value;
}

}  // namespace marlinth::test
