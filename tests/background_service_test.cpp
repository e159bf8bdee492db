/*
 * Runs the background host against real peers: devices connect to its relay over WebSocket while
 * an interface peer reads the service channel, and the tests compare the JSON it receives with
 * what the devices did. The fixture opens the channel before a test connects its interface peer,
 * and start() then creates the server, so the peer is there for the first count. The channel and
 * the servers belong to the relay's loop, so the test thread reaches them through functions run
 * there. Log lines are a second output, collected by a sink the fixture installs and removes.
 */
#include "headless/background_service.hpp"

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "core/utc_timestamp.hpp"
#include "headless/service_channel.hpp"
#include "server/listening_server.hpp"
#include "support/relay_loop.hpp"
#include "support/ui_peer.hpp"
#include "support/ws_peer.hpp"
#include "vesk/dev_log.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace marlinth::test;

// The report sent on a connect or disconnect: count(2) is
// {"name":"new_count","arguments":{"count":2}}. Callers compare parsed values, so the order of
// keys does not matter.
json::value count(std::size_t n) {
    return json::parse(R"({"name":"new_count","arguments":{"count":)" + std::to_string(n) + "}}");
}

// The background host on a real service channel, its relay on 127.0.0.1.
class BackgroundServiceTest : public ::testing::Test {
protected:
    // The sink goes in before the loop exists, so it catches the loop's lines from the start. It
    // holds this, which is why the destructor clears it only once the loop is gone.
    BackgroundServiceTest() {
        vesk::setDevLogSink([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            journal_.emplace_back(line);
        });
        loop_ = std::make_unique<RelayLoop>();
#ifdef _WIN32
        path_ = R"(\\.\pipe\marlinth-test-)" + std::to_string(getpid());
#else
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the path, so each fixture has to let go of its channel before the next one opens
        // it.
        path_ = ::testing::TempDir() + "marlinth-test-" + std::to_string(getpid()) + ".sock";
#endif
        channel_ = loop_->onRelay(
            [&] { return marlinth::ServiceChannel::open(loop_->context().get_executor(), path_); });
    }
    ~BackgroundServiceTest() override {
        // Both are released on the loop, while it still exists. server_ is still null in a test
        // that skipped start(), and resetting it then does nothing.
        loop_->onRelay([&] {
            channel_.reset();
            server_.reset();
        });
        loop_.reset();
        vesk::setDevLogSink(nullptr);
    }

    // Starts the host; its server binds 127.0.0.1 on a free port.
    void start() {
        // The factory keeps a share of the server it hands to onStart, so the tests can ask that
        // same server for its endpoint. Port 0 lets the system choose, hence the port is read back
        // afterwards.
        loop_->run(marlinth::onStart(
            channel_, [this]() -> asio::awaitable<std::shared_ptr<vesk::VeskServer>> {
                server_ =
                    co_await vesk::detail::createServerOn({asio::ip::make_address("127.0.0.1"), 0});
                co_return server_;
            }));
        port_ = loop_->onRelay([&] { return server_->localEndpoint().port(); });
    }

    // Returns a copy made under the lock, since the loop may log another line while the caller is
    // still comparing.
    std::vector<std::string> journal() {
        std::lock_guard lock(mutex_);
        return journal_;
    }

    std::mutex mutex_;
    std::vector<std::string> journal_;  // developer-log lines
    std::unique_ptr<RelayLoop> loop_;
    std::string path_;
    std::shared_ptr<marlinth::ServiceChannel> channel_;
    std::shared_ptr<vesk::VeskServer> server_;
    unsigned short port_ = 0;
};

TEST_F(BackgroundServiceTest, CountsAreReportedOnEveryConnectAndDisconnect) {
    UiPeer ui(path_);
    start();
    ui.request("get_count");
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"nodes":[]}})"));

    WsPeer a(port_), b(port_);
    // Held in an optional so that this device alone can be disconnected in the middle of the test.
    std::optional<WsPeer> c(std::in_place, port_);
    EXPECT_EQ(ui.receive(), count(1));
    EXPECT_EQ(ui.receive(), count(2));
    EXPECT_EQ(ui.receive(), count(3));

    // Arguments the host has no use for must not change the answer. The same message name carries
    // "nodes" when it answers a request and "count" when it reports a change.
    ui.request("get_count", R"({"whatever":[1,2]})");
    const auto nodes = ui.receive();
    ASSERT_TRUE(nodes);
    const auto& list = nodes->at("arguments").at("nodes").as_array();
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> logged;
    for (const auto& node : list)
        logged.push_back("Client(" + std::string(node.at("id").as_string()) + ") Connected!");
    EXPECT_EQ(journal(), logged);  // in connect order, one line each

    c.reset();
    // Receiving the report first means the journal is read after the host has noticed the
    // departure.
    EXPECT_EQ(ui.receive(), count(2));
    EXPECT_EQ(journal().size(), 3u);  // a departure writes no line
}

// The ports of the devices in a "get_count" answer, in the answer's order.
std::vector<int> nodePorts(const std::optional<json::value>& answer) {
    // No answer gives an empty list, so the comparison in the test fails instead of an empty
    // optional being read.
    std::vector<int> ports;
    if (answer)
        for (const auto& node : answer->at("arguments").at("nodes").as_array())
            ports.push_back(node.at("port").to_number<int>());
    return ports;
}

TEST_F(BackgroundServiceTest, NodesKeepConnectOrderThroughDeparturesInAnyOrder) {
    UiPeer ui(path_);
    start();
    constexpr std::size_t first = 8;
    std::vector<std::optional<WsPeer>> peers(first + 1);  // never resized: peers stay put
    for (std::size_t i = 0; i < first; ++i) {
        peers[i].emplace(port_);
        // Each arrival is awaited before the next device connects, which makes slot order the same
        // as connect order.
        EXPECT_EQ(ui.receive(), count(i + 1));
    }
    // Walks the slots that still hold a peer. A peer's local port is the port the server reports
    // for that device, so the two lists can be compared directly.
    const auto connectOrder = [&] {
        std::vector<int> ports;
        for (auto& peer : peers)
            if (peer)
                ports.push_back(peer->socket().local_endpoint().port());
        return ports;
    };

    // From the middle, the front, the back, and between gaps already left.
    const std::size_t departures[] = {3, 0, 7, 5, 1};
    // Counts down from 8 to 3 over the five departures, leaving slots 2, 4 and 6.
    std::size_t connected = first;
    for (const std::size_t leaving : departures) {
        SCOPED_TRACE(leaving);
        peers[leaving].reset();
        EXPECT_EQ(ui.receive(), count(--connected));
        ui.request("get_count");
        EXPECT_EQ(nodePorts(ui.receive()), connectOrder());
    }

    // Uses the spare slot 8 rather than a vacated one, so connectOrder puts it last and a host
    // that filled a gap in its own list would fail. The expected count is 3 + 1 = 4.
    peers[first].emplace(port_);  // a newcomer goes last
    EXPECT_EQ(ui.receive(), count(connected + 1));
    ui.request("get_count");
    EXPECT_EQ(nodePorts(ui.receive()), connectOrder());

    const auto lines = journal();
    EXPECT_EQ(lines.size(), first + 1);  // arrivals only
    for (const auto& line : lines) EXPECT_TRUE(line.ends_with(") Connected!")) << line;
}

TEST_F(BackgroundServiceTest, NodesTellWhereEachDeviceIsSinceWhenAndHowBusy) {
    UiPeer ui(path_);
    start();
    // Taken before the first connect, as its partner is after the last event, so the two bracket
    // both connect times.
    const std::string before = marlinth::utcTimestamp(std::chrono::system_clock::now());
    WsPeer a(port_), b(port_);
    EXPECT_EQ(ui.receive(), count(1));
    EXPECT_EQ(ui.receive(), count(2));
    for (int i = 0; i < 2; ++i) {
        a.sendText(R"({"event":"ORDER","data":1})");
        // Waiting for delivery ensures that the event has passed through the relay before the
        // counters are asked for.
        EXPECT_TRUE(b.receiveText());
    }
    b.sendText(R"({"event":"TICKET","data":2})");
    EXPECT_TRUE(a.receiveText());
    const std::string after = marlinth::utcTimestamp(std::chrono::system_clock::now());

    ui.request("get_count");
    const auto nodes = ui.receive();
    ASSERT_TRUE(nodes);
    const auto& list = nodes->at("arguments").at("nodes").as_array();
    ASSERT_EQ(list.size(), 2u);
    // Counted from the server's side: a sent two events and was sent one, b the reverse. The rows
    // follow connect order, a being constructed before b.
    const std::tuple<WsPeer*, int, int> expected[] = {{&a, 2, 1}, {&b, 1, 2}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& [peer, in, out] = expected[i];
        const auto& node = list[i].as_object();
        EXPECT_EQ(node.at("id").as_string().size(), 36u);
        EXPECT_EQ(node.at("address"), "127.0.0.1");
        EXPECT_EQ(node.at("port").to_number<int>(), peer->socket().local_endpoint().port());
        const std::string since(node.at("connectedAt").as_string());
        EXPECT_TRUE(since >= before && since <= after) << since;  // ISO 8601 sorts as time
        EXPECT_EQ(node.at("eventsIn").to_number<int>(), in);
        EXPECT_EQ(node.at("eventsOut").to_number<int>(), out);
        EXPECT_FALSE(node.contains("name"));  // admitted without a key
    }
}

TEST_F(BackgroundServiceTest, StopTellsTheInterfacesThenEveryDeviceGoesAway) {
    UiPeer ui(path_);
    start();
    WsPeer a(port_);
    EXPECT_EQ(ui.receive(), count(1));
    // Shared with the completion, so the promise lives as long as the callback that fulfils it.
    auto done = std::make_shared<std::promise<void>>();
    loop_->onRelay([&] {
        marlinth::stopService(*channel_, *server_, std::chrono::seconds(5),
                              [done] { done->set_value(); });
    });
    // The order is the point: the interfaces hear of the stop while the device still counts, then
    // it is closed with 1001, the WebSocket code for going away, and only then is zero reported.
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"stopping","arguments":{"count":1}})"));
    EXPECT_TRUE(a.waitClosed());
    EXPECT_EQ(a.closeCode(), 1001);
    EXPECT_EQ(ui.receive(), count(0));
    // Waits longer than the five seconds given to stopService, so a stop that used its whole bound
    // would still be seen to finish.
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(BackgroundServiceTest, GetCountIsAnsweredWhileTheServerIsBeingCreatedAndAfterItFailed) {
    UiPeer ui(path_);
    // A timer that does not expire by itself: the factory waits on it until the test cancels it,
    // which holds the start half done.
    auto gate = std::make_shared<asio::steady_timer>(loop_->context(),
                                                     std::chrono::steady_clock::time_point::max());
    // Occupies a port, so that the host's own attempt to bind the same endpoint fails.
    auto taken = loop_->run(vesk::detail::createServerOn({asio::ip::make_address("127.0.0.1"), 0}));
    const auto takenEndpoint = loop_->onRelay([&] { return taken->localEndpoint(); });
    // Spawned with a future rather than run to its end, because the test thread has to send a
    // request while the start is suspended.
    auto started = asio::co_spawn(
        loop_->context(),
        marlinth::onStart(
            channel_,
            [gate, takenEndpoint]() -> asio::awaitable<std::shared_ptr<vesk::VeskServer>> {
                // as_tuple delivers the cancellation as a value instead of an exception, so the
                // coroutine goes on to the bind that is meant to fail.
                co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
                co_return co_await vesk::detail::createServerOn(takenEndpoint);
            }),
        asio::use_future);
    ui.request("get_count");
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"nodes":[]}})"));

    loop_->onRelay([&] { gate->cancel(); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(started.get(), std::system_error);
    ui.request("get_count", "null");
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"nodes":[]}})"));
    // Neither an unknown request nor a malformed line draws a reply or ends the connection: the
    // next message received is the answer to the get_count that follows.
    ui.request("other");
    ui.sendLine("not json");
    ui.request("get_count");
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"nodes":[]}})"));
    loop_->onRelay([&] { taken.reset(); });
}

// Records the order of count reports and log lines in one sequence.
class RecordingInstance : public marlinth::ServiceInstance {
public:
    explicit RecordingInstance(std::vector<std::string>& sequence) : sequence_(sequence) {}
    // Handlers are dropped, as this test sends no requests.
    void on(std::string, RequestHandler) override {}
    void invoke(std::string_view name, json::object arguments) override {
        sequence_.push_back(std::string(name) + " " + json::serialize(arguments));
    }

private:
    // Borrowed from the test, which must keep the vector alive as long as the instance is used.
    std::vector<std::string>& sequence_;
};

TEST_F(BackgroundServiceTest, ConnectReportsThenLogsThenRelaysFromTheFirstEvent) {
    std::vector<std::string> sequence;  // touched on the relay's loop only
    // Replaces the fixture's sink, so that log lines and reports land in one vector and their
    // relative order shows.
    loop_->onRelay(
        [&] { vesk::setDevLogSink([&](std::string_view line) { sequence.emplace_back(line); }); });
    auto instance = std::make_shared<RecordingInstance>(sequence);
    std::shared_ptr<vesk::VeskServer> server;
    loop_->run(
        marlinth::onStart(instance, [&]() -> asio::awaitable<std::shared_ptr<vesk::VeskServer>> {
            server =
                co_await vesk::detail::createServerOn({asio::ip::make_address("127.0.0.1"), 0});
            co_return server;
        }));
    const auto port = loop_->onRelay([&] { return server->localEndpoint().port(); });

    WsPeer listener(port);
    WsPeer eager(port);
    eager.sendText(R"({"event":"ORDER","data":1})");  // right after its handshake
    EXPECT_EQ(listener.receiveText(), R"({"event":"ORDER","data":1})");
    // The relay handler broadcasts and then logs within one call on the loop. This copy is made on
    // the loop too, so it cannot fall between the two and miss the last line.
    const auto seen = loop_->onRelay([&] { return sequence; });
    // Two entries for each of the two connects, and one for the relayed event.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], R"(new_count {"count":1})");
    EXPECT_TRUE(seen[1].starts_with("Client(") && seen[1].ends_with(") Connected!"));
    EXPECT_EQ(seen[2], R"(new_count {"count":2})");
    EXPECT_TRUE(seen[3].starts_with("Client(") && seen[3].ends_with(") Connected!"));
    EXPECT_EQ(seen[4], "1");  // the relay policy's log line
    loop_->onRelay([&] {
        // Cleared before the server goes and before sequence leaves scope, since the sink refers
        // to that local.
        vesk::setDevLogSink(nullptr);
        server.reset();
    });
}

}  // namespace
