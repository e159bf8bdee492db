// Bounded load and churn on loopback: nothing leaks, nothing is lost.
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "headless/background_service.hpp"
#include "server/listening_server.hpp"
#include "support/crowd.hpp"
#include "support/relay_loop.hpp"
#include "support/resident_memory.hpp"
#include "support/ws_peer.hpp"
#include "vesk/dev_log.hpp"
#include "vesk/vesk_server_helper.hpp"

namespace {
namespace asio = boost::asio;
namespace json = boost::json;
using namespace marlinth::test;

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

// Every device sends a burst while the relay's loop is held, so that one turn
// reads them all and each recipient's queue holds its own mix of the same
// frames (all but its own): every device gets every other's events whole and
// in order.
TEST_F(SoakTest, BurstsFromEveryDeviceInOneTurnArriveWholeAndInOrderAtEveryOther) {
    constexpr int devices = 12, perDevice = 16;
    Crowd crowd(port_, devices);
    ASSERT_TRUE(settlesAt(devices));
    // Lengths differ from event to event, so that bytes meant for another
    // mix cannot pass for these.
    const auto event = [](int from, int n) {
        const std::string pad(static_cast<std::size_t>(100 + (from * 37 + n * 11) % 200), 'p');
        return R"({"event":"ORDER","data":{"from":)" + std::to_string(from) + R"(,"n":)" +
               std::to_string(n) + R"(,"pad":")" + pad + "\"}}";
    };
    std::promise<void> release;
    asio::post(loop_.context(),
               [held = release.get_future()] { held.wait_for(std::chrono::seconds(10)); });
    for (int d = 0; d < devices; ++d) {
        std::vector<std::string> burst;
        for (int n = 0; n < perDevice; ++n) burst.push_back(event(d, n));
        crowd.send(d, burst);
    }
    release.set_value();
    for (int d = 0; d < devices; ++d) {
        std::vector<int> next(devices, 0);
        for (int m = 0; m < (devices - 1) * perDevice; ++m) {
            const auto text = crowd.receive(d);
            ASSERT_TRUE(text) << "device " << d << ", message " << m;
            const auto from = static_cast<int>(json::parse(*text).at("data").at("from").as_int64());
            ASSERT_TRUE(from != d && from >= 0 && from < devices) << *text;
            ASSERT_EQ(*text, event(from, next[from]++)) << "device " << d;
        }
    }
}

// The status code of the first close frame that arrives on socket (frames
// before it are skipped), or nothing if none comes within 20 s.
std::optional<std::uint16_t> closeCodeFrom(asio::ip::tcp::socket& socket) {
    socket.non_blocking(true);
    std::string input;
    char chunk[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        boost::system::error_code ec;
        const std::size_t got = socket.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (ec)
            return std::nullopt;
        input.append(chunk, got);
        std::size_t at = 0;
        // Server frames here are all short: a 2-byte header and the payload.
        while (input.size() - at >= 2 && input.size() - at >= 2u + (input[at + 1] & 0x7f)) {
            const auto length = static_cast<std::size_t>(input[at + 1] & 0x7f);
            if ((input[at] & 0x0f) == 0x8)
                return length >= 2 ? std::uint16_t(std::uint8_t(input[at + 2]) << 8 |
                                                   std::uint8_t(input[at + 3]))
                                   : 0;
            at += 2 + length;
        }
        input.erase(0, at);
    }
    return std::nullopt;
}

// A device that pings without end and never reads: its pongs count in its
// backlog, so it is closed with 1008 like any peer that does not read, what
// the relay holds stays within that peer's cap, and the relay's memory comes
// back once the device is gone.
TEST_F(SoakTest, PingFloodFromAPeerThatNeverReadsIsBoundedClosedAndForgotten) {
    const long idleKiB = residentKiB();
    asio::io_context io;
    asio::ip::tcp::socket flooder(io);
    flooder.open(asio::ip::tcp::v4());
    flooder.set_option(asio::socket_base::receive_buffer_size(4096));  // few pongs in the kernel
    flooder.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(flooder, asio::buffer(upgradeRequest()));
    asio::streambuf answer;
    asio::read_until(flooder, answer, "\r\n\r\n");
    ASSERT_TRUE(settlesAt(1));

    const std::string ping = clientFrame(9, std::string(125, 'p'));
    std::string batch;
    while (batch.size() < (1u << 20)) batch += ping;
    long peakKiB = idleKiB;
    std::size_t peakHeld = 0;
    for (int round = 0; round < 128; ++round) {  // 128 MiB of pings: a million pongs
        asio::write(flooder, asio::buffer(batch));
        peakKiB = std::max(peakKiB, residentKiB());
        peakHeld = std::max(peakHeld, loop_.onRelay([&] { return server_->unsentBytes(); }));
    }
    EXPECT_EQ(closeCodeFrom(flooder), 1008);
    EXPECT_LE(peakHeld, (64u + 1u) << 20);  // the peer's own cap, and the frame being written
    flooder.close();
    ASSERT_TRUE(settlesAt(0));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer pads every block and keeps freed ones in quarantine
    EXPECT_LT(peakKiB - idleKiB, 160 * 1024);
    bool shrunk = false;
    for (int i = 0; i < 500 && !shrunk; ++i) {  // up to 5 s
        shrunk = residentKiB() - idleKiB < 16 * 1024;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(shrunk) << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB, now "
                        << residentKiB() << " KiB";
#endif
}

// A permessage-deflate payload that inflates to size zero bytes, made
// without ever holding them.
std::string deflatedZeros(std::size_t size) {
    namespace zlib = boost::beast::zlib;
    zlib::deflate_stream deflater;
    const std::string zeros(64u << 10, '\0');
    std::string out;
    char chunk[64u << 10];
    zlib::z_params zs;
    const auto pump = [&](zlib::Flush flush) {
        do {
            zs.next_out = chunk;
            zs.avail_out = sizeof chunk;
            boost::system::error_code ec;
            deflater.write(zs, flush, ec);
            out.append(chunk, sizeof chunk - zs.avail_out);
        } while (zs.avail_in > 0 || zs.avail_out == 0);
    };
    for (std::size_t left = size; left > 0;) {
        const std::size_t take = std::min(left, zeros.size());
        zs.next_in = zeros.data();
        zs.avail_in = take;
        pump(zlib::Flush::none);
        left -= take;
    }
    pump(zlib::Flush::sync);
    out.resize(out.size() - 4);  // the empty block that ends a sync flush
    return out;
}

// A compressed message of some 70 KB that inflates past the cap is refused
// with 1009, and the memory its inflating took goes back to the system with
// no other traffic at all.
TEST_F(SoakTest, DecompressionBombIsRefusedAndItsMemoryComesBackWithoutOtherTraffic) {
    const std::string bomb = clientFrame(0x41, deflatedZeros(70u << 20));  // RSV1: compressed
    [[maybe_unused]] const long idleKiB = residentKiB();  // not read under the sanitizer
    asio::io_context io;
    asio::ip::tcp::socket device(io);
    device.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(device, asio::buffer(upgradeRequest(
                            "/", "Sec-WebSocket-Extensions: permessage-deflate\r\n")));
    asio::streambuf answer;
    asio::read_until(device, answer, "\r\n\r\n");
    ASSERT_NE(std::string(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()))
                  .find("permessage-deflate"),
              std::string::npos);
    ASSERT_TRUE(settlesAt(1));
    asio::write(device, asio::buffer(bomb));
    EXPECT_EQ(closeCodeFrom(device), 1009);
    device.close();
    ASSERT_TRUE(settlesAt(0));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed blocks in quarantine
    bool shrunk = false;
    for (int i = 0; i < 500 && !shrunk; ++i) {  // up to 5 s
        shrunk = residentKiB() - idleKiB < 16 * 1024;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(shrunk) << "idle " << idleKiB << " KiB, now " << residentKiB() << " KiB";
#endif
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
