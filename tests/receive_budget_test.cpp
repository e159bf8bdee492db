// What the relay holds of messages still arriving stays within one bound,
// however many devices stall halfway through large ones; small events pass
// meanwhile, a large sender gets through, and a stalled one is closed.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/relay_policy.hpp"
#include "server/listening_server.hpp"
#include "support/relay_loop.hpp"
#include "support/resident_memory.hpp"
#include "support/ws_peer.hpp"
#include "vesk/dev_log.hpp"

namespace {
namespace asio = boost::asio;
using namespace marlinth::test;
using namespace std::chrono_literals;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// {"event":"ORDER","data":"ppp..."} of exactly size bytes.
std::string orderOfSize(std::size_t size) {
    const std::string head = R"({"event":"ORDER","data":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A device on a raw socket that sends the first part of one large text
// message and then nothing more, writing only what the kernel takes.
class Staller {
public:
    Staller(unsigned short port, std::size_t messageBytes, std::size_t sentBytes) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket_, asio::buffer(upgradeRequest()));
        asio::streambuf answer;
        asio::read_until(socket_, answer, "\r\n\r\n");
        socket_.non_blocking(true);
        bytes_ = clientFrame(1, orderOfSize(messageBytes));
        end_ = bytes_.size() - (messageBytes - sentBytes);
    }
    // From now on, pump writes the rest of the message too.
    void resume() { end_ = bytes_.size(); }
    // One byte more of the message, as a device that trickles sends it.
    void trickle() {
        end_ = std::min(bytes_.size(), end_ + 1);
        pump();
    }
    // Writes what the kernel takes now; true once all is written.
    bool pump() {
        while (at_ < end_) {
            boost::system::error_code ec;
            const std::size_t wrote =
                socket_.write_some(asio::buffer(bytes_.data() + at_, end_ - at_), ec);
            if (ec)
                return ec != asio::error::would_block;
            at_ += wrote;
        }
        return true;
    }
    // The status and reason of the first close frame that arrives, or nothing
    // within timeout.
    std::optional<std::pair<std::uint16_t, std::string>> closeFrame(
        std::chrono::milliseconds timeout) {
        std::string input;
        char chunk[4096];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            boost::system::error_code ec;
            const std::size_t got = socket_.read_some(asio::buffer(chunk), ec);
            if (ec == asio::error::would_block) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (ec)
                return std::nullopt;
            input.append(chunk, got);
            // Server frames are unmasked; what comes before the close (events
            // relayed to every device) is skipped.
            while (input.size() >= 2) {
                const auto length7 = static_cast<std::size_t>(input[1] & 0x7f);
                const std::size_t header = length7 == 126 ? 4 : length7 == 127 ? 10 : 2;
                if (input.size() < header)
                    break;
                std::size_t length = length7;
                if (length7 >= 126) {
                    length = 0;
                    for (std::size_t i = 2; i < header; ++i)
                        length = length << 8 | static_cast<std::uint8_t>(input[i]);
                }
                if (input.size() < header + length)
                    break;
                if ((input[0] & 0x0f) == 0x8 && length >= 2)
                    return std::pair{static_cast<std::uint16_t>(std::uint8_t(input[header]) << 8 |
                                                                std::uint8_t(input[header + 1])),
                                     input.substr(header + 2, length - 2)};
                input.erase(0, header + length);
            }
        }
        return std::nullopt;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::string bytes_;
    std::size_t end_ = 0;
    std::size_t at_ = 0;
};

// The relay with its policy on 127.0.0.1, a 1 MiB message cap, a 4 MiB
// receive budget and a stall deadline of the test's choosing.
class ReceiveBudgetTest : public ::testing::Test {
protected:
    void startRelay(std::chrono::milliseconds stallDeadline, std::size_t cap = 1 * MiB,
                    std::size_t budget = 4 * MiB) {
        vesk::setDevLogSink([](std::string_view) {});
        vesk::detail::DeadPeerDetection detection;
        detection.stalledMessage = stallDeadline;
        server_ = loop_.run(
            vesk::detail::createServerOn({asio::ip::make_address("127.0.0.1"), 0}, detection));
        port_ = loop_.onRelay([&] {
            server_->setMaxMessageBytes(cap);
            server_->setReceiveBudget(budget);
            server_->connectCallback = [this](const auto& client) {
                marlinth::attachRelayHandlers(server_, client);
            };
            return server_->localEndpoint().port();
        });
        budget_ = budget;
    }
    ~ReceiveBudgetTest() override {
        loop_.onRelay([&] {
            if (server_)
                server_->connectCallback = [](const auto&) {};
            server_.reset();
        });
        vesk::setDevLogSink(nullptr);
    }
    std::size_t receiving() {
        return loop_.onRelay([&] { return server_->receivingBytes(); });
    }
    std::size_t registered() {
        return loop_.onRelay([&] { return server_->clientsById().size(); });
    }
    // Has every staller write what it can until the relay holds fill (or
    // for rounds of 10 ms), noting the most the relay held meanwhile.
    void pumpAll(std::vector<std::unique_ptr<Staller>>& stallers, std::size_t fill,
                 int rounds = 200) {
        for (int round = 0; round < rounds && peak_ < fill; ++round) {
            for (auto& staller : stallers) staller->pump();
            peak_ = std::max(peak_, receiving());
            std::this_thread::sleep_for(10ms);
        }
    }

    RelayLoop loop_;
    std::shared_ptr<vesk::VeskServer> server_;
    unsigned short port_ = 0;
    std::size_t budget_ = 0;
    std::size_t peak_ = 0;
};

// Has each holder send one byte more every 20 ms while it lives, up to
// 1,000 times.
class Trickling {
public:
    explicit Trickling(std::vector<std::unique_ptr<Staller>>& holders)
        : thread_([this, &holders] {
              for (int n = 0; n < 1000 && !stop_; ++n) {
                  for (auto& holder : holders) holder->trickle();
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~Trickling() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Small events pass while the holders wait in line for room, whether they
// stalled or trickle, and whether the devices compress (each message
// inflated where it lands) or not.
TEST_F(ReceiveBudgetTest, StalledPartialMessagesStayWithinTheBoundWhileSmallEventsPass) {
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickling" : "stalled");
        startRelay(60s);  // no holder is closed during this test
        peak_ = 0;
        std::vector<std::unique_ptr<Staller>> stallers;
        for (int i = 0; i < 8; ++i)  // 7.2 MiB sent toward a 4 MiB budget
            stallers.push_back(std::make_unique<Staller>(port_, 1000 * KiB, 900 * KiB));
        // The relay fills up to what the bound lets partial messages take, so
        // the bound is what holds it: one cap is kept for inflating, and one
        // more for the oldest holder to finish in, of which it holds at least
        // what it sent (more only when its buffer grew ahead before anyone
        // waited in line). Up to 10 s: a sanitized build fills it slowly; it
        // ends once full.
        const std::size_t full = budget_ - 2 * MiB + 900 * KiB;
        pumpAll(stallers, full, 1000);
        EXPECT_GE(peak_, full);
        EXPECT_LE(peak_, budget_);
        std::optional<Trickling> trickling;
        if (trickle)
            trickling.emplace(stallers);
        const std::pair<const char*, bool> pairs[] = {{"plain", false}, {"compressed", true}};
        for (const auto& [name, compressed] : pairs) {
            SCOPED_TRACE(name);
            PeerOptions options;
            options.offerDeflate = compressed;
            WsPeer from(port_, options), to(port_, options);
            for (int n = 0; n < 20; ++n)
                from.sendText(R"({"event":"ORDER","data":)" + std::to_string(n) + "}");
            from.sendText(R"({"event":"ORDER","data":"sentinel"})");
            for (int n = 0; n < 20; ++n)
                ASSERT_EQ(to.receiveText(),
                          R"({"event":"ORDER","data":)" + std::to_string(n) + "}");
            EXPECT_EQ(to.receiveText(), R"({"event":"ORDER","data":"sentinel"})");
        }
        trickling.reset();
        EXPECT_LE(receiving(), budget_);
        // The pairs leave; every holder stays.
        for (int i = 0; i < 500 && registered() != 8u; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(registered(), 8u);
        loop_.onRelay([&] { server_.reset(); });
    }
}

// Two stallers leave room for a whole message beside them, and keep theirs.
// More holders than fit do not keep a steady sender waiting: while it waits,
// each must keep the minimum pace, so those that stalled and those that
// trickle a byte at a time (never a whole stall deadline without one) are
// closed with 1008 and a reason that says so, and their room goes to it.
TEST_F(ReceiveBudgetTest, SteadyLargeSenderGetsThroughBesideHoldersThatStallOrTrickle) {
    const std::string tooSlow = "message too slow while others wait",
                      heldTooLong = "message held too long while others wait";
    const struct {
        const char* name;
        int holders;
        bool trickle;
        bool closed;
    } cases[] = {
        {"room beside two stalled", 2, false, false},
        {"five stalled", 5, false, true},
        {"five trickling", 5, true, true},
        {"twelve trickling", 12, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pace judged every 200 ms; 500 ms without a byte is a stall
        // while others wait, and the first in line waits 1 s at most. The
        // room fits three of them at a time, so they go a few at a time.
        startRelay(3s);
        peak_ = 0;
        std::vector<std::unique_ptr<Staller>> stallers;
        for (int i = 0; i < c.holders; ++i)
            stallers.push_back(std::make_unique<Staller>(port_, 1000 * KiB, 900 * KiB));
        WsPeer from(port_), to(port_);
        pumpAll(stallers, std::min(c.holders * 900 * KiB, budget_ - 2 * MiB));
        std::optional<Trickling> trickling;
        if (c.trickle)
            trickling.emplace(stallers);
        const std::string large = orderOfSize(1000 * KiB);
        from.sendText(large, 30s);
        EXPECT_TRUE(to.receiveText(30s) == large);  // no megabyte in the failure
        trickling.reset();
        // Those that held room it needed were closed before it got through
        // (the youngest may never have held any): by the pace, or for the
        // first in line when they kept it, or a stalled one at its deadline.
        int closed = 0, closedForPace = 0;
        for (auto& staller : stallers) {
            const auto close = staller->closeFrame(300ms);
            if (!close)
                continue;
            ++closed;
            EXPECT_EQ(close->first, 1008);
            closedForPace += close->second == tooSlow;
            EXPECT_TRUE(close->second == tooSlow || close->second == heldTooLong ||
                        (!c.trickle && close->second == "message stalled"))
                << close->second;
        }
        EXPECT_EQ(closed > 0, c.closed);
        if (c.trickle) {
            EXPECT_GT(closedForPace, 0);
        }
        EXPECT_LE(peak_, budget_);
        loop_.onRelay([&] { server_.reset(); });
    }
}

// The device that began its message first may always finish it, however
// much the others hold: the relay never has holders waiting on each other
// with none able to finish (here no one is closed for stalling).
TEST_F(ReceiveBudgetTest, OldestHolderFinishesWhateverTheOthersHold) {
    startRelay(60s);
    WsPeer to(port_);
    Staller first(port_, 1000 * KiB, 100 * KiB);
    std::vector<std::unique_ptr<Staller>> others;
    for (int i = 0; i < 8; ++i)
        others.push_back(std::make_unique<Staller>(port_, 1000 * KiB, 900 * KiB));
    for (int i = 0; i < 500 && !(first.pump() && receiving() >= 100 * KiB); ++i)
        std::this_thread::sleep_for(10ms);
    // The others take all they may (the bound less the share for inflating
    // and the first one's room to finish); the rest of them wait in line.
    pumpAll(others, budget_ - 2 * MiB);
    EXPECT_GE(peak_, budget_ - 2 * MiB);
    first.resume();
    for (int i = 0; i < 500 && !first.pump(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(to.receiveText(10s), orderOfSize(1000 * KiB));
    EXPECT_LE(peak_, budget_);
}

// A device that sent 40 MiB of a 60 MiB message and stopped is closed at its
// deadline; what it held goes, and the relay's memory comes back.
TEST_F(ReceiveBudgetTest, StalledHolderIsClosedAtItsDeadlineAndItsMemoryComesBack) {
    startRelay(1s, 64 * MiB, 256 * MiB);
    std::vector<std::unique_ptr<Staller>> stallers;
    stallers.push_back(std::make_unique<Staller>(port_, 60 * MiB, 40 * MiB));
    const long idleKiB = residentKiB();  // the staller's own bytes included
    for (int i = 0; i < 500 && !stallers[0]->pump(); ++i) std::this_thread::sleep_for(10ms);
    bool holding = false;
    for (int i = 0; i < 500 && !holding; ++i) {
        holding = receiving() >= 32 * MiB;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(holding);
    const long holdingKiB = residentKiB();
    EXPECT_GT(holdingKiB - idleKiB, 32 * 1024);
    const auto close = stallers[0]->closeFrame(10s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, 1008);
    EXPECT_EQ(close->second, "message stalled");
    EXPECT_EQ(receiving(), 0u);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed blocks in quarantine
    bool shrunk = false;
    for (int i = 0; i < 500 && !shrunk; ++i) {  // up to 5 s
        shrunk = residentKiB() - idleKiB < 16 * 1024;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(shrunk) << "idle " << idleKiB << " KiB, holding " << holdingKiB << " KiB, now "
                        << residentKiB() << " KiB";
#endif
}

// Devices that each stall partway through a message, most of them waiting
// in line for room, then all leave: whoever holds the longest is always
// served first, so each in turn finds its peer gone, and nothing is kept.
TEST_F(ReceiveBudgetTest, StalledHoldersThatLeaveAreAllLetGo) {
    startRelay(1s);
    std::vector<std::unique_ptr<Staller>> stallers;
    for (int i = 0; i < 24; ++i)
        stallers.push_back(std::make_unique<Staller>(port_, 1000 * KiB, 900 * KiB));
    pumpAll(stallers, budget_ - 2 * MiB);
    std::this_thread::sleep_for(1500ms);  // the first stall deadlines pass
    for (auto& staller : stallers) staller->pump();
    EXPECT_GT(receiving(), 0u);
    stallers.clear();
    bool released = false;
    for (int i = 0; i < 500 && !released; ++i) {  // up to 5 s
        released = receiving() == 0 && registered() == 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(released) << receiving() << " bytes held by " << registered() << " devices";
}

// The cap a host sets holds to the byte: a message of exactly the cap passes,
// one byte more closes its sender with 1009.
TEST_F(ReceiveBudgetTest, MessageJustOverAReducedCapIsRefusedWith1009) {
    startRelay(30s, 4 * KiB, 1 * MiB);
    const struct {
        std::size_t size;
        bool passes;
    } cases[] = {{4 * KiB, true}, {4 * KiB + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        WsPeer from(port_), to(port_), other(port_);
        from.sendText(orderOfSize(c.size));
        if (!c.passes) {
            EXPECT_TRUE(from.waitClosed());
            EXPECT_EQ(from.closeCode(), 1009);
        }
        other.sendText(R"({"event":"ORDER","data":"sentinel"})");
        if (c.passes) {
            EXPECT_EQ(to.receiveText(), orderOfSize(c.size));
        }
        EXPECT_EQ(to.receiveText(), R"({"event":"ORDER","data":"sentinel"})");
    }
}

}  // namespace
