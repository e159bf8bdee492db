// What a misbehaving network or device must not do to the relay.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#ifdef __linux__
#include <dirent.h>
#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/relay_policy.hpp"
#include "server/listening_server.hpp"
#include "support/relay_fixture.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace marlinth::test;

#ifdef __linux__
// Linux only: the peer is cut off with a BPF socket filter.

// The peer's kernel discards whatever arrives and acknowledges nothing, as a
// device that lost its power would.
void cutOff(WsPeer& peer) {
    sock_filter dropAll[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog program{1, dropAll};
    ASSERT_EQ(setsockopt(peer.socket().native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                         sizeof program),
              0);
}

TEST(DeadPeer, VanishedDevicesAreDroppedWithoutACloseIdleOrNot) {
    RelayLoop loop;
    vesk::detail::DeadPeerDetection quick{std::chrono::seconds(1), std::chrono::seconds(1), 2,
                                          std::chrono::milliseconds(3000)};
    auto server =
        loop.run(vesk::detail::createServerOn({asio::ip::make_address("127.0.0.1"), 0}, quick));
    std::vector<std::string> departed;
    const auto port = loop.onRelay([&] {
        server->connectCallback = [&](const auto& client) {
            marlinth::attachRelayHandlers(server, client);
        };
        server->disconnectCallback = [&](const auto& client) {
            departed.emplace_back(client->id());
        };
        return server->localEndpoint().port();
    });
    auto departures = [&] { return loop.onRelay([&] { return departed.size(); }); };
    auto waitForDepartures = [&](std::size_t count) {
        for (int i = 0; i < 1000 && departures() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return departures();
    };

    WsPeer sender(port), idle(port), busy(port);
    ASSERT_EQ(loop.onRelay([&] { return server->clientsById().size(); }), 3u);
    cutOff(idle);  // idle: only keepalive can tell
    EXPECT_EQ(waitForDepartures(1), 1u);
    cutOff(busy);  // busy: what the relay sends it stays unacknowledged
    sender.sendText(R"({"event":"ORDER","data":1})");
    EXPECT_EQ(waitForDepartures(2), 2u);
    EXPECT_EQ(loop.onRelay([&] { return server->clientsById().size(); }), 1u);
    loop.onRelay([&] {
        server->connectCallback = [](const auto&) {};
        server->disconnectCallback = [](const auto&) {};
        server.reset();
    });
}

#endif  // __linux__

class ReliabilityTest : public RelayFixture {
protected:
    ReliabilityTest() {
        onRelay([this] {
            server_->connectCallback = [this](const std::shared_ptr<vesk::VeskClient>& client) {
                client->onEvent("ORDER",
                                [this, client = client.get()](const vesk::EventData& data) {
                                    server_->broadcastFrom(*client, "ORDER", data);
                                });
            };
        });
    }
};

TEST_F(ReliabilityTest, RecipientThatStopsReadingIsClosedWith1008AndOthersGetEverything) {
    auto sender = connectPeer(), stalled = connectPeer(), healthy = connectPeer();
    const std::string filler(1u << 20, 'x');
    for (int i = 0; i < 80; ++i) {  // 80 MiB: more than the 64 MiB a recipient may owe
        const std::string event =
            R"({"event":"ORDER","data":[)" + std::to_string(i) + ",\"" + filler + "\"]}";
        sender.sendText(event);
        const auto received = healthy.receiveText();
        ASSERT_TRUE(received && *received == event) << "event " << i;
    }
    const auto lines = logLines();
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) {
                                return line.ends_with("is not reading: closed with 1008");
                            }),
              1);
    EXPECT_TRUE(stalled.waitClosed(std::chrono::seconds(20)));
    EXPECT_EQ(stalled.closeCode(), 1008);
    sender.sendText(R"({"event":"ORDER","data":"after"})");
    EXPECT_EQ(healthy.receiveText(), R"({"event":"ORDER","data":"after"})");
}

// Stalled peers that each stay under their own cap can still hold too much
// together: over the loop's budget the furthest behind go first, and the
// peer that reads loses nothing.
TEST_F(ReliabilityTest, OverTheSendBudgetStalledPeersAreCutAndTheReaderGetsEverything) {
    onRelay([this] { server_->setSendBudget(16u << 20); });
    auto sender = connectPeer(), reader = connectPeer();
    auto stalled1 = connectPeer(), stalled2 = connectPeer(), stalled3 = connectPeer();
    const std::string filler(1u << 20, 'x');
    for (int i = 0; i < 48; ++i) {  // 48 MiB: under each peer's 64 MiB, over the budget
        const std::string event =
            R"({"event":"ORDER","data":[)" + std::to_string(i) + ",\"" + filler + "\"]}";
        sender.sendText(event);
        const auto received = reader.receiveText();
        ASSERT_TRUE(received && *received == event) << "event " << i;
    }
    for (auto* peer : {&stalled1, &stalled2, &stalled3}) {
        EXPECT_TRUE(peer->waitClosed(std::chrono::seconds(20)));
        EXPECT_EQ(peer->closeCode(), 1008);
    }
    const auto lines = logLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& line) {
                                return line.find("is furthest behind") != std::string::npos;
                            }),
              3);
    sender.sendText(R"({"event":"ORDER","data":"after"})");
    EXPECT_EQ(reader.receiveText(), R"({"event":"ORDER","data":"after"})");
    EXPECT_TRUE(eventually([this] { return server_->unsentBytes() < (1u << 20); }));
}

TEST_F(ReliabilityTest, UnfinishedUpgradeIsDroppedWhileIdleConnectionsStay) {
    auto a = connectPeer(), b = connectPeer();
    // Half a request, then nothing: dropped without an answer (after 30 s).
    EXPECT_EQ(
        rawExchange(port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", std::chrono::seconds(45)), "");
    // The established pair, idle all that time, still relays.
    a.sendText(R"({"event":"ORDER","data":"still here"})");
    EXPECT_EQ(b.receiveText(), R"({"event":"ORDER","data":"still here"})");
}

#ifdef __linux__
// Linux only: descriptors are used up through /proc/self/fd and RLIMIT_NOFILE.

// Takes every free descriptor below the highest open one and returns them,
// so that the next descriptor the process gets is the highest plus one.
std::vector<int> fillDescriptorHoles() {
    int highest = 0;
    DIR* directory = opendir("/proc/self/fd");
    while (dirent* entry = readdir(directory))
        highest = std::max(highest, std::atoi(entry->d_name));
    closedir(directory);
    std::vector<int> fillers;
    for (int fd = dup(0); fd >= 0 && fd < highest; fd = dup(0)) fillers.push_back(fd);
    return fillers;
}

TEST_F(ReliabilityTest, OutOfDescriptorsTheRelayWaitsAndAcceptsAgainLater) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (a pipe per memory probe)";
#endif
    auto a = connectPeer(), b = connectPeer();
    asio::io_context context;
    asio::ip::tcp::socket waiting(context);
    waiting.open(asio::ip::tcp::v4());
    // No descriptor left for the process: the relay cannot accept.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    auto fillers = fillDescriptorHoles();
    const int next = dup(0);
    close(next);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    waiting.connect({asio::ip::make_address("127.0.0.1"), port()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto failures = [&] {
        const auto lines = logLines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const auto& l) { return l.starts_with("accept failed"); });
    };
    while (failures() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several retries pass
    a.sendText(R"({"event":"ORDER","data":"meanwhile"})");        // established ones relay on
    const auto meanwhile = b.receiveText();
    setrlimit(RLIMIT_NOFILE, &saved);
    for (const int fd : fillers) close(fd);
    EXPECT_EQ(meanwhile, R"({"event":"ORDER","data":"meanwhile"})");
    EXPECT_EQ(failures(), 1);  // logged once, not once per retry

    asio::write(waiting, asio::buffer(upgradeRequest()));
    asio::streambuf answer;
    asio::read_until(waiting, answer, "\r\n\r\n");
    EXPECT_EQ(std::string(static_cast<const char*>(answer.data().data()), 12), "HTTP/1.1 101");
    EXPECT_TRUE(eventually([&] { return server_->clientsById().size() == 3; }));
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "accepting again"), lines.end());
}

#endif  // __linux__

}  // namespace
