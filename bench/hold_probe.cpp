// What devices that hold part of a large message cost everyone else. N
// holders each start a 64 MiB message; "stalled" ones send what the relay
// takes of its first 60 MiB and stop, "trickling" ones send 1 MiB and then
// one byte every 2 s. Meanwhile a small pair relays an event every 0.1 to
// 0.2 s, and once the holders are in place a device sends one 60 MiB event
// at full speed. Prints the small events' delay (p50, p99, max) and how many
// arrived, the large event's time to arrive whole, and how the holders were
// closed (status and reason).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe_wire.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1u << 20;
constexpr std::size_t messageBytes = 64 * MiB;

struct Options {
    int port = 3456;
    int holders = 5;
    bool trickling = false;
    double fillSeconds = 10;  // holders send what the relay takes, for this long
    double largeLimit = 120;  // the large event's time to arrive, at most
    double pairSeconds = 10;  // small events before the large one is sent
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: hold_probe [--port N] --holders N --kind stalled|trickling\n"
                 "                  [--fill S] [--large-limit S] [--pair S]\n");
    std::exit(2);
}

// A holder's close frame, read from what it was sent (frames before it skipped).
struct Holder {
    int fd = -1;
    std::size_t sent = 0;
    std::size_t target = 0;
    std::string input;
    int status = -1;  // -1 none yet; 0 ended without a close frame
    std::string reason;
    std::size_t skip = 0;  // payload bytes still to come of the frame being read
    double nextByte = 0;
};

void readClose(Holder& h) {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(h.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got == 0 && h.status < 0)
            h.status = 0;
        if (got <= 0)
            return;
        std::string_view in(chunk, std::size_t(got));
        // Only the headers matter: payloads other than a close are skipped.
        const std::size_t skipped = std::min<std::size_t>(h.skip, in.size());
        h.skip -= skipped;
        h.input.append(in.substr(skipped));
        while (h.skip == 0 && h.input.size() >= 2 && h.status < 0) {
            const std::size_t length7 = std::uint8_t(h.input[1]) & 0x7f;
            const std::size_t header = length7 == 126 ? 4 : length7 == 127 ? 10 : 2;
            if (h.input.size() < header)
                break;
            std::size_t length = length7;
            if (length7 >= 126) {
                length = 0;
                for (std::size_t i = 2; i < header; ++i)
                    length = length << 8 | std::uint8_t(h.input[i]);
            }
            if ((std::uint8_t(h.input[0]) & 0x0f) == 0x8) {
                if (h.input.size() < header + length)
                    break;
                h.status = length >= 2 ? std::uint8_t(h.input[header]) << 8 |
                                             std::uint8_t(h.input[header + 1])
                                       : 0;
                h.reason = length > 2 ? h.input.substr(header + 2, length - 2) : "";
                return;
            }
            const std::size_t here = std::min(h.input.size(), header + length);
            h.skip = header + length - here;
            h.input.erase(0, here);
        }
    }
}

struct Probe {
    explicit Probe(Options options) : o(options) {}

    Options o;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<double> delaysBefore, delaysDuring;  // ms
    std::atomic<bool> largeUnderWay{false};
    std::atomic<long> smallSent{0}, smallArrived{0};

    void pairReader(int fd) {
        FrameStream stream(fd);
        FrameStream::Frame frame;
        while (stream.next(frame)) {
            if (frame.size >= MiB || !frame.head.starts_with(R"({"event":"ORDER")"))
                continue;
            const auto at = frame.head.find("\"t\":");
            if (at == std::string::npos)
                continue;
            const double delay = (nowSeconds() - std::stod(frame.head.substr(at + 4))) * 1000;
            std::lock_guard guard(lock);
            (largeUnderWay ? delaysDuring : delaysBefore).push_back(delay);
            ++smallArrived;
        }
    }

    void pairSender(int fd) {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> pause(0.1, 0.2);
        for (std::uint64_t seq = 0; !stop; ++seq) {
            char text[160];
            std::snprintf(text, sizeof text, R"({"event":"ORDER","data":{"seq":%llu,"t":%.6f}})",
                          static_cast<unsigned long long>(seq), nowSeconds());
            const std::string frame = maskedFrame(0x81, text);
            try {
                writeAll(fd, frame.data(), frame.size());
            } catch (const std::exception&) {
                return;
            }
            ++smallSent;
            std::this_thread::sleep_for(std::chrono::duration<double>(pause(random)));
        }
    }

    // Writes what each holder's socket takes now; returns whether any took some.
    static bool pump(std::vector<Holder>& holders, const std::string& start,
                     const std::string& filler) {
        bool any = false;
        for (Holder& h : holders) {
            while (h.status < 0 && h.sent < h.target) {
                const std::string_view chunk =
                    h.sent < start.size()
                        ? std::string_view(start).substr(h.sent)
                        : std::string_view(filler).substr(0, std::min(MiB, h.target - h.sent));
                const ssize_t n = ::send(h.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                h.sent += std::size_t(n);
                any = true;
            }
        }
        return any;
    }

    int run() {
        std::string header = {char(0x81), char(0x80 | 127)};
        for (int shift = 56; shift >= 0; shift -= 8)
            header.push_back(char((messageBytes >> shift) & 0xff));
        header.append(4, '\0');  // a zero mask: the text goes as it is
        const std::string start = header + R"({"event":"PRINT_DATA","data":")";
        const std::string filler(MiB, 'h');

        // The pair and the large event's reader connect first, the holders after.
        const int a = connectTo(o.port), b = connectTo(o.port), reader = connectTo(o.port);
        for (int fd : {a, b, reader}) openWebSocket(fd, "");
        std::vector<Holder> holders;
        for (int i = 0; i < o.holders; ++i) {
            Holder h;
            h.fd = connectTo(o.port, 64 << 10, 64 << 10);
            openWebSocket(h.fd, "");
            fcntl(h.fd, F_SETFL, fcntl(h.fd, F_GETFL) | O_NONBLOCK);
            h.target = (o.trickling ? 1 : 60) * MiB;
            holders.push_back(std::move(h));
        }
        std::thread readingPair([&] { pairReader(b); });
        std::thread sendingPair([&] { pairSender(a); });

        const double fillEnd = nowSeconds() + o.fillSeconds;
        std::size_t taken = 0;
        while (nowSeconds() < fillEnd) {
            if (!pump(holders, start, filler))
                std::this_thread::sleep_for(20ms);
            for (Holder& h : holders) readClose(h);
        }
        for (const Holder& h : holders) taken += h.sent;
        // Trickling: a byte every 2 s each, spread over the 2 s.
        for (std::size_t i = 0; i < holders.size(); ++i)
            holders[i].nextByte = nowSeconds() + 2.0 * double(i) / double(holders.size());
        auto tend = [&](double until) {
            while (nowSeconds() < until) {
                const double now = nowSeconds();
                for (Holder& h : holders) {
                    readClose(h);
                    if (!o.trickling || h.status >= 0 || now < h.nextByte)
                        continue;
                    // One byte more, once what it had to send is out.
                    if (h.sent >= h.target)
                        h.target = h.sent + 1;
                    h.nextByte = now + 2;
                }
                if (o.trickling)
                    pump(holders, start, filler);
                std::this_thread::sleep_for(5ms);
            }
        };
        tend(nowSeconds() + o.pairSeconds);

        // A 60 MiB event at full speed, from a device that connects now.
        std::string text = R"({"event":"PRINT_DATA","data":")";
        text.append(60 * MiB - text.size() - 2, 's');
        text += "\"}";
        const std::string frame = maskedFrame(0x81, text);
        const int sender = connectTo(o.port);
        openWebSocket(sender, "");
        double through = -1;
        largeUnderWay = true;
        const double started = nowSeconds();
        std::atomic<bool> arrived{false};
        std::thread sending([&] {
            try {
                writeAll(sender, frame.data(), frame.size());
            } catch (const std::exception&) {
            }
        });
        std::thread receiving([&] {
            FrameStream stream(reader);
            FrameStream::Frame f;
            while (stream.next(f))
                if (f.size == text.size()) {
                    through = nowSeconds() - started;
                    arrived = true;
                    return;
                }
        });
        while (!arrived && nowSeconds() < started + o.largeLimit) tend(nowSeconds() + 0.1);
        tend(nowSeconds() + 1);  // the small events right after it
        stop = true;
        // Why the large sender was closed, if it was.
        Holder large;
        large.fd = sender;
        readClose(large);
        for (int fd : {a, b, reader, sender}) ::shutdown(fd, SHUT_RDWR);
        sending.join();
        receiving.join();
        sendingPair.join();
        readingPair.join();

        std::map<std::string, int> endings;
        for (Holder& h : holders) {
            readClose(h);
            const std::string key = h.status < 0 ? "still open"
                                    : h.status == 0
                                        ? "ended without a close frame"
                                        : std::to_string(h.status) + " \"" + h.reason + "\"";
            ++endings[key];
            ::close(h.fd);
        }
        for (int fd : {a, b, reader, sender}) ::close(fd);

        std::printf("%d %s holders, %zu MiB taken from them in %.0f s\n", o.holders,
                    o.trickling ? "trickling" : "stalled", taken / MiB, o.fillSeconds);
        auto line = [](const char* when, const std::vector<double>& d) {
            std::printf("  small events %-22s p50 %7.1f  p99 %7.1f  max %7.1f ms  (%zu)\n", when,
                        percentile(d, 0.5), percentile(d, 0.99), percentile(d, 1.0), d.size());
        };
        line("beside the holders:", delaysBefore);
        line("while the large one is:", delaysDuring);
        std::printf("  small events arrived: %ld of %ld sent\n", smallArrived.load(),
                    smallSent.load());
        if (through < 0)
            std::printf("  a 60 MiB event at full speed: NOT through in %.0f s\n", o.largeLimit);
        else
            std::printf("  a 60 MiB event at full speed: through in %.1f s\n", through);
        for (const auto& [how, count] : endings)
            std::printf("  holders %s: %d\n", how.c_str(), count);
        if (large.status > 0)
            std::printf("  the large sender was closed with %d \"%s\"\n", large.status,
                        large.reason.c_str());
        std::fflush(stdout);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool kindGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--port")
            o.port = std::stoi(next());
        else if (a == "--holders")
            o.holders = std::stoi(next());
        else if (a == "--kind") {
            const std::string kind = next();
            if (kind != "stalled" && kind != "trickling")
                usage();
            o.trickling = kind == "trickling";
            kindGiven = true;
        } else if (a == "--fill")
            o.fillSeconds = std::stod(next());
        else if (a == "--large-limit")
            o.largeLimit = std::stod(next());
        else if (a == "--pair")
            o.pairSeconds = std::stod(next());
        else
            usage();
    }
    if (!kindGiven || o.holders < 0 || o.holders > 5000 || o.largeLimit > 600 ||
        o.fillSeconds > 60 || o.pairSeconds > 120)
        usage();
    try {
        Probe probe(o);
        return probe.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hold_probe: %s\n", e.what());
        return 1;
    }
}
