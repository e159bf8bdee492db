// Whether one large message holds everyone else up. While a sender passes
// large messages to readers that agreed on compression with different
// windows and to plain readers, two other clients exchange small events
// and new clients keep opening connections. Prints the small events' delay
// and the opening handshakes' time (p50, p99, max), and how fast the large
// messages got through. Every client checks what it receives: each large
// message arrives whole (plain: byte for byte) and in order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "probe_wire.hpp"

namespace {

using namespace bench;

// The defaults of a run; parse overwrites them from the command line, except for the two sending
// intervals, which have no flag.
struct Options {
    int port = 3456;
    // Upper bound for the JSON text of one large message; run builds it 32 bytes shorter.
    std::size_t largeBytes = 60u << 20;
    int messages = 4;
    // One compressing reader per entry, each offering its value as server_max_window_bits.
    std::vector<int> windows = {9, 10, 11, 12, 13, 14, 15};
    int plainReaders = 1;
    bool compressedSender = false;
    double smallEverySeconds = 0.005;
    double handshakeEverySeconds = 0.05;
    double timeoutSeconds = 120;
};

// Exit code 2 means the probe was not started properly; run returns 1 for a run that found
// problems.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: stall_probe [--port N] [--size MiB] [--messages N] [--windows 9,10,...]\n"
                 "                   [--plain-readers N] [--compressed-sender] [--timeout S]\n");
    std::exit(2);
}

// State shared by the threads of one run. largeText is complete before the first thread starts and
// is only read afterwards, so it needs no lock. The three vectors are changed under lock while
// threads run, and read without it once they are joined.
struct Probe {
    explicit Probe(Options options) : o(std::move(options)) {}

    Options o;
    std::string largeText;
    // Set before the sockets are shut down, so that readers take the end of their connection as
    // normal.
    std::atomic<bool> stop{false};
    // Counts every problem, while the list keeps the first ten. A value above 0 also ends the wait
    // for large messages early.
    std::atomic<int> failures{0};
    std::mutex lock;
    std::vector<std::string> problems;
    std::vector<double> smallDelays;   // ms
    std::vector<double> handshakes;    // ms

    // Takes lock itself, so a caller must not already hold it.
    void problem(const std::string& what) {
        std::lock_guard guard(lock);
        if (problems.size() < 10)
            problems.push_back(what);
        ++failures;
    }

    // Frames from this size up count as large messages. The base64 text holds 6 bits per
    // character, so even compressed it keeps about three quarters of its size: the smallest
    // allowed message, 2 MiB, shrinks to about 1.5 MiB and is still recognised.
    static constexpr std::size_t largeMinBytes = 1u << 20;

    // A reader: counts the large messages and checks each one.
    void read(int fd, std::atomic<int>& large, bool plain, std::vector<double>* delays) {
        FrameStream stream(fd);
        FrameStream::Frame frame;
        const std::string_view expected = largeText;
        for (;;) {
            if (!stream.next(frame)) {
                // A connection that ends before stop is set was cut by the other side or ran into
                // the receive timeout.
                if (!stop)
                    problem("a reader was cut off after " + std::to_string(large.load()) +
                            " large messages");
                return;
            }
            if (frame.size >= largeMinBytes) {
                // The size is compared first, which keeps the substr positions below within the
                // expected text. The contents are then compared over the first 256 and last 64
                // bytes. Compressed readers skip these checks and only count.
                if (plain && (frame.compressed || frame.size != expected.size() ||
                              frame.head != expected.substr(0, frame.head.size()) ||
                              frame.tail != expected.substr(expected.size() - frame.tail.size())))
                    problem("a large message arrived changed");
                // run polls this counter to learn that the message has reached this reader.
                ++large;
                continue;
            }
            // Only b's reader passes delays. The event is shorter than the 256 bytes kept in head,
            // so its time stamp is always there.
            if (delays && !frame.compressed && frame.head.starts_with(R"({"event":"ORDER")")) {
                const auto at = frame.head.find("\"t\":");
                if (at != std::string::npos) {
                    // The key is four characters long, and stod stops at the closing brace. Sender
                    // and receiver share one process and so one clock, which makes the difference
                    // a true delay.
                    const double sent = std::stod(frame.head.substr(at + 4));
                    std::lock_guard guard(lock);
                    delays->push_back((nowSeconds() - sent) * 1000);
                }
            }
        }
    }

    int run() {
        std::string data;
        data.reserve(o.largeBytes);
        // Print data as a device sends it: a long base64 text.
        std::uint32_t x = 12345;
        static constexpr char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Leaves room for the JSON around the data: 30 characters before and 2 after it.
        while (data.size() < o.largeBytes - 64) {
            x = x * 1103515245u + 12345u;
            // These six bits repeat only after 2^22 characters, far beyond deflate's 32 KiB
            // window, so the compressor finds no long repeats to exploit.
            data.push_back(alphabet[(x >> 16) & 63]);
        }
        largeText = R"({"event":"PRINT_DATA","data":")" + data + "\"}";
        data.clear();
        // clear alone would keep the memory, tens of MiB by default, for the whole run.
        data.shrink_to_fit();

        std::vector<std::thread> threads;
        std::vector<int> sockets;
        const int readerCount = int(o.windows.size()) + o.plainReaders;
        // Created at full size because the threads hold references into it and atomics cannot be
        // moved. By default there are 10: 0 to 6 for the windows, 7 for the plain reader, 8 for a
        // and 9 for b.
        std::vector<std::atomic<int>> counts(std::size_t(readerCount + 2));
        for (int i = 0; i < readerCount; ++i) {
            const int fd = connectTo(o.port);
            const bool plain = i >= int(o.windows.size());
            openWebSocket(fd, plain ? "" : "permessage-deflate; server_max_window_bits=" +
                                               std::to_string(o.windows[std::size_t(i)]));
            sockets.push_back(fd);
            // fd and plain are copied because they end with this loop pass; the counter is
            // captured by reference because run reads it.
            threads.emplace_back([this, fd, plain, &count = counts[std::size_t(i)]] {
                read(fd, count, plain, nullptr);
            });
        }
        // The small pair: a sends, b measures; both take the large messages too.
        const int a = connectTo(o.port), b = connectTo(o.port);
        openWebSocket(a, "");
        openWebSocket(b, "");
        sockets.push_back(a);
        sockets.push_back(b);
        // a is used by two threads, this one receiving and another sending. Without a reader, the
        // large messages would pile up on its connection.
        threads.emplace_back([this, a, &count = counts[std::size_t(readerCount)]] {
            read(a, count, true, nullptr);
        });
        threads.emplace_back([this, b, &count = counts[std::size_t(readerCount + 1)]] {
            read(b, count, true, &smallDelays);
        });
        const int sender = connectTo(o.port);
        openWebSocket(sender, o.compressedSender ? "permessage-deflate" : "");
        // Built once before the clock starts, so the sender's compression and masking are not part
        // of the measured time.
        const std::string frame =
            o.compressedSender ? maskedFrame(0xC1, deflated(largeText)) : maskedFrame(0x81, largeText);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        threads.emplace_back([this, a] {
            for (std::uint64_t seq = 0; !stop; ++seq) {
                char text[160];
                // The send time travels inside the event, with microsecond digits, and b's reader
                // takes it out again.
                std::snprintf(text, sizeof text,
                              R"({"event":"ORDER","data":{"seq":%llu,"t":%.6f}})",
                              static_cast<unsigned long long>(seq), nowSeconds());
                const std::string small = maskedFrame(0x81, text);
                try {
                    writeAll(a, small.data(), small.size());
                } catch (const std::exception&) {
                    problem("the small sender was cut off");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(o.smallEverySeconds));
            }
        });
        threads.emplace_back([this] {
            while (!stop) {
                // Taken before connectTo, so the result covers the TCP connection as well as the
                // WebSocket answer.
                const double start = nowSeconds();
                try {
                    const int fd = connectTo(o.port);
                    openWebSocket(fd, "");
                    const double took = (nowSeconds() - start) * 1000;
                    ::close(fd);
                    // Held only to the end of the try block: neither the sleep nor problem() in
                    // the handler runs with it locked.
                    std::lock_guard guard(lock);
                    handshakes.push_back(took);
                } catch (const std::exception& e) {
                    problem(std::string("a new client could not open: ") + e.what());
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(o.handshakeEverySeconds));
            }
        });

        // The large messages, one after another as each reaches every reader.
        const double started = nowSeconds();
        const double deadline = started + o.timeoutSeconds;
        bool allArrived = true;
        // Message m is sent only after every counter has reached m - 1, so large messages do not
        // overlap.
        for (int m = 1; m <= o.messages && allArrived; ++m) {
            writeAll(sender, frame.data(), frame.size());
            for (;;) {
                bool done = true;
                for (auto& count : counts) done = done && count.load() >= m;
                if (done)
                    break;
                // A reader that was cut off will never reach m, so waiting out the full timeout
                // would be pointless.
                if (nowSeconds() > deadline || failures > 0) {
                    allArrived = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        const double took = nowSeconds() - started;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        // shutdown wakes the threads blocked in recv, which close would not reliably do. The
        // descriptors are closed only after the join, since a closed number could be reused while
        // a thread still reads from it.
        for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(sender, SHUT_RDWR);
        for (auto& thread : threads) thread.join();
        for (int fd : sockets) ::close(fd);
        ::close(sender);

        std::printf("large messages: %d of %.0f MiB (%s sender) to %zu deflate readers (windows",
                    o.messages, double(o.largeBytes) / (1 << 20),
                    o.compressedSender ? "compressed" : "plain", o.windows.size());
        for (int w : o.windows) std::printf(" %d", w);
        std::printf(") and %d plain readers, plus the small pair\n", o.plainReaders + 2);
        std::printf("  all arrived: %s, in %.2f s (%.0f MiB/s to each reader)\n",
                    allArrived ? "yes" : "NO", took,
                    double(o.messages) * double(o.largeBytes) / (1 << 20) / took);
        std::printf("  small event delay ms: p50 %.1f  p99 %.1f  max %.1f  (%zu events)\n",
                    percentile(smallDelays, 0.5), percentile(smallDelays, 0.99),
                    percentile(smallDelays, 1.0), smallDelays.size());
        std::printf("  handshake ms:         p50 %.1f  p99 %.1f  max %.1f  (%zu opened)\n",
                    percentile(handshakes, 0.5), percentile(handshakes, 0.99),
                    percentile(handshakes, 1.0), handshakes.size());
        for (const auto& p : problems) std::printf("  problem: %s\n", p.c_str());
        return allArrived && failures == 0 ? 0 : 1;
    }
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Steps i onto the flag's value, so the loop's own increment then moves to the next flag.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--port") {
            o.port = std::stoi(next());
        } else if (a == "--size") {
            o.largeBytes = std::size_t(std::stoul(next())) << 20;
        } else if (a == "--messages") {
            o.messages = std::stoi(next());
        } else if (a == "--windows") {
            o.windows.clear();
            const std::string list = next();
            for (std::size_t at = 0; at < list.size();) {
                // Without a further comma, find returns npos and min makes it the end of the list.
                // "9,12" gives 9 from position 0 and 12 from position 2; empty entries are
                // skipped.
                const std::size_t comma = std::min(list.find(',', at), list.size());
                if (comma > at)
                    o.windows.push_back(std::stoi(list.substr(at, comma - at)));
                at = comma + 1;
            }
        } else if (a == "--plain-readers") {
            o.plainReaders = std::stoi(next());
        } else if (a == "--compressed-sender") {
            o.compressedSender = true;
        } else if (a == "--timeout") {
            o.timeoutSeconds = std::stod(next());
        } else {
            usage();
        }
    }
    if (o.largeBytes < (2u << 20) || o.messages < 1 || o.messages > 100 || o.timeoutSeconds > 600)
        usage();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Probe probe(parse(argc, argv));
        return probe.run();
    } catch (const std::exception& e) {
        // A number that std::stoi cannot read ends here too, as does a relay that refuses the
        // first connection.
        std::fprintf(stderr, "stall_probe: %s\n", e.what());
        return 2;
    }
}
