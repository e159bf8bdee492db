#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/json/value.hpp>

#include "headless/channel_transport.hpp"
#include "support/ws_peer.hpp"

namespace marlinth::test {

// A user-interface process on the service channel: JSON lines both ways.
class UiPeer {
public:
    // Connects to the channel at path, retrying until it exists or 10 s pass.
    explicit UiPeer(const std::string& path);

    void request(std::string_view name, std::string_view argumentsJson = "{}");
    void sendLine(std::string_view line);
    // The next message as {"name":...,"arguments":...}, or nothing in time.
    std::optional<boost::json::value> receive(std::chrono::milliseconds timeout = defaultTimeout);

private:
    boost::asio::io_context context_;
    ChannelStream socket_;
    std::string input_;
};

}  // namespace marlinth::test
