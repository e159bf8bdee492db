/*
 * Asks a running host for its connected devices over the local channel and prints the answer.
 * printStatus connects, writes one request and then reads line by line until nodesIn finds a
 * device list in one. The callbacks run inside its own run_for call, so they can use its local
 * variables by reference, and the result is left in nodes: still empty afterwards means no answer.
 */
#include "headless/status_query.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "headless/channel_transport.hpp"

namespace marlinth {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Covers writing the request and reading together; the connection is made before this time starts.
constexpr auto answerDeadline = std::chrono::seconds(5);

// The nodes list of the first {"name":"new_count","arguments":{"nodes":...}}
// among the lines the host sends; count reports that cross it are skipped.
std::optional<json::array> nodesIn(std::string_view line) {
    boost::system::error_code ec;
    const json::value message = json::parse(line, ec);
    if (ec || !message.is_object())
        return std::nullopt;
    const auto* arguments = message.as_object().if_contains("arguments");
    if (!arguments || !arguments->is_object())
        return std::nullopt;
    // A nodes array is what marks the answer: {"arguments":{"count":1}} has none, so the caller
    // reads the next line.
    if (const auto* nodes = arguments->as_object().if_contains("nodes"); nodes && nodes->is_array())
        return nodes->as_array();
    return std::nullopt;
}

// Strings come back without their JSON quotes and other values as JSON, so the number 3456 gives
// 3456; a missing key gives a question mark.
std::string text(const json::object& node, std::string_view key) {
    const json::value* value = node.if_contains(key);
    if (!value)
        return "?";
    if (value->is_string())
        return std::string(value->get_string());
    return json::serialize(*value);
}

void printNodes(const json::array& nodes, std::FILE* out) {
    for (const auto& entry : nodes) {
        if (!entry.is_object())
            continue;
        const auto& node = entry.as_object();
        // A device admitted with a key is shown with its key's name.
        const std::string name = node.contains("name") ? "  " + text(node, "name") : "";
        std::fprintf(out, "%s%s  %s:%s  connected since %s  events in %s, out %s\n",
                     text(node, "id").c_str(), name.c_str(), text(node, "address").c_str(),
                     text(node, "port").c_str(), text(node, "connectedAt").c_str(),
                     text(node, "eventsIn").c_str(), text(node, "eventsOut").c_str());
    }
    if (nodes.size() == 1)
        std::fprintf(out, "1 device connected\n");
    else
        std::fprintf(out, "%zu devices connected\n", nodes.size());
}

}  // namespace

int printStatus(const std::string& channelPath, std::FILE* out, std::FILE* err) {
    // Declared before the channel, so that it is destroyed after the stream that uses its
    // executor.
    asio::io_context context;
    std::optional<ChannelStream> channel;
    try {
        channel.emplace(connectToChannel(context.get_executor(), channelPath));
    } catch (const std::exception&) {
        std::fprintf(err, "No Marlinth host is running at %s.\n", channelPath.c_str());
        return 1;
    }
    const std::string request = R"({"name":"get_count","arguments":{}})"
                                "\n";
    std::string input;
    std::optional<json::array> nodes;
    // A std::function, because the lambda inside has to start the next read by calling it again.
    std::function<void()> readLine = [&] {
        asio::async_read_until(*channel, asio::dynamic_buffer(input, 1u << 20), '\n',
                               [&](boost::system::error_code ec, std::size_t size) {
                                   if (ec)
                                       return;
                                   // Parsed before the erase, since the view points into input;
                                   // the array returned is a copy of its own.
                                   nodes = nodesIn(std::string_view(input).substr(0, size - 1));
                                   input.erase(0, size);
                                   if (!nodes)
                                       readLine();
                               });
    };
    asio::async_write(*channel, asio::buffer(request),
                      [&](boost::system::error_code ec, std::size_t) {
                          if (!ec)
                              readLine();
                      });
    // Returns early once nothing is pending: after the answer, or after a failed read or write,
    // which starts no further operation.
    context.run_for(answerDeadline);
    if (!nodes) {
        std::fprintf(err, "The Marlinth host at %s did not answer.\n", channelPath.c_str());
        return 1;
    }
    printNodes(*nodes, out);
    return 0;
}

}  // namespace marlinth
