// Bounded load and churn on loopback: nothing leaks, nothing is lost.
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "background_service.hpp"
#include "detail/output.hpp"
#include "support/crowd.hpp"
#include "support/relay_loop.hpp"
#include "support/ws_peer.hpp"
#include "vesk_server_helper.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace marlinth::test;

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Remembers the last count the host reported.
class CountingInstance : public marlinth::ServiceInstance {
public:
    void on(std::string, RequestHandler) override {}
    void invoke(std::string_view, json::object arguments) override {
        if (const auto* count = arguments.if_contains("count"))
            lastCount = count->to_number<std::int64_t>();
    }
    std::int64_t lastCount = -1;
};

// The background host on 127.0.0.1, its developer log muted (every relayed
// value would be written).
class SoakTest : public ::testing::Test {
protected:
    SoakTest() {
        vesk::setDevLogSink([](std::string_view) {});
        instance_ = std::make_shared<CountingInstance>();
        loop_.run(marlinth::onStart(
            instance_, [this]() -> asio::awaitable<std::shared_ptr<vesk::VeskServer>> {
                server_ =
                    co_await vesk::detail::createServerOn({asio::ip::make_address("127.0.0.1"), 0});
                co_return server_;
            }));
        port_ = loop_.onRelay([&] { return server_->localEndpoint().port(); });
    }
    ~SoakTest() override {
        loop_.onRelay([&] { server_.reset(); });
        vesk::setDevLogSink(nullptr);
    }
    std::size_t registered() {
        return loop_.onRelay([&] { return server_->clientsById().size(); });
    }
    bool settlesAt(std::size_t clients) {
        for (int i = 0; i < 500; ++i) {
            if (registered() == clients && loop_.onRelay([&] { return instance_->lastCount; }) ==
                                               static_cast<std::int64_t>(clients))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    RelayLoop loop_;
    std::shared_ptr<CountingInstance> instance_;
    std::shared_ptr<vesk::VeskServer> server_;
    unsigned short port_ = 0;
};

TEST_F(SoakTest, ThousandConnectDisconnectCyclesLeaveNoClientBehind) {
    WsPeer stable(port_);
    std::vector<std::weak_ptr<vesk::VeskClient>> everyone;
    loop_.onRelay([&] {
        auto hostCallback = server_->connectCallback;
        server_->connectCallback = [&, hostCallback](const std::shared_ptr<vesk::VeskClient>& c) {
            everyone.push_back(c);
            hostCallback(c);
        };
    });
    long baseline = 0;
    for (int i = 0; i < 1000; ++i) {
        if (i == 100)
            baseline = residentKiB();  // after the allocator has warmed up
        WsPeer visitor(port_);
        const std::string event = R"({"event":"ORDER","data":{"visit":)" + std::to_string(i) +
                                  R"(,"pad":")" + std::string(512, 'p') + "\"}}";
        visitor.sendText(event);
        ASSERT_EQ(stable.receiveText(), event);
        if (i % 2 == 0)
            visitor.close();  // the others just vanish with their socket
    }
    ASSERT_TRUE(settlesAt(1));
    const auto alive = loop_.onRelay([&] {
        return std::count_if(everyone.begin(), everyone.end(),
                             [](auto& w) { return !w.expired(); });
    });
    EXPECT_EQ(loop_.onRelay([&] { return everyone.size(); }), 1000u);
    EXPECT_EQ(alive, 0);  // every visitor's client is gone, handlers and all
    const long growth = residentKiB() - baseline;
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory in quarantine
    EXPECT_LT(growth, 16 * 1024) << "resident memory grew by over 16 MiB";
#endif
    RecordProperty("resident_growth_kib", std::to_string(growth));
}

TEST_F(SoakTest, FiveThousandConnectionsAllReceiveABroadcast) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 11000)
        GTEST_SKIP() << "needs 11000 descriptors, the hard limit is " << limit.rlim_max;

    Crowd crowd(port_, 5000);
    ASSERT_TRUE(settlesAt(5000));
    WsPeer sender(port_);
    sender.sendText(R"({"event":"I_AM_AWAKE","data":"everyone"})");
    for (int i = 0; i < crowd.size(); ++i)
        ASSERT_EQ(crowd.receive(i), R"({"event":"I_AM_AWAKE","data":"everyone"})")
            << "member " << i;
}

TEST_F(SoakTest, SequencedStreamsArriveCompleteAndInOrderThroughChurnAndAStalledReader) {
    constexpr int senders = 3, rounds = 400;
    std::vector<std::unique_ptr<WsPeer>> from;
    for (int s = 0; s < senders; ++s) from.push_back(std::make_unique<WsPeer>(port_));
    std::vector<std::unique_ptr<WsPeer>> stayers;
    for (int r = 0; r < 3; ++r) stayers.push_back(std::make_unique<WsPeer>(port_));
    WsPeer stalled(port_);  // never read from
    struct Churner {
        std::unique_ptr<WsPeer> peer;
        std::map<int, int> next;  // sender -> the sequence number it must get next (-1: any)
    };
    std::deque<Churner> churners;
    const std::string pad(16u << 10, 'q');

    for (int n = 0; n < rounds; ++n) {
        if (n % 40 == 20)
            churners.push_back({std::make_unique<WsPeer>(port_), {}});
        if (n % 40 == 39 && churners.size() > 1)
            churners.pop_front();  // leaves without a close
        for (int s = 0; s < senders; ++s)
            from[s]->sendText(R"({"event":"TICKET","data":{"s":)" + std::to_string(s) + R"(,"n":)" +
                              std::to_string(n) + R"(,"pad":")" + pad + "\"}}");
        auto expectRound = [&](WsPeer& peer, std::map<int, int>* churnerNext) {
            for (int s = 0; s < senders; ++s) {
                const auto message = peer.receiveJson();
                ASSERT_TRUE(message) << "round " << n;
                const auto& data = message->at("data");
                const int sender = static_cast<int>(data.at("s").as_int64());
                const int number = static_cast<int>(data.at("n").as_int64());
                if (churnerNext) {
                    // A newcomer starts anywhere, then misses nothing.
                    auto [it, first] = churnerNext->try_emplace(sender, number);
                    ASSERT_EQ(number, it->second) << "sender " << sender;
                    it->second = number + 1;
                } else {
                    ASSERT_EQ(number, n) << "sender " << sender;
                }
            }
        };
        for (auto& stayer : stayers) expectRound(*stayer, nullptr);
        for (auto& churner : churners) expectRound(*churner.peer, &churner.next);
    }
    EXPECT_EQ(registered(), senders + stayers.size() + 1 + churners.size());
}

}  // namespace
