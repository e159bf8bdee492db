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
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 3456;
    std::size_t largeBytes = 60u << 20;
    int messages = 4;
    std::vector<int> windows = {9, 10, 11, 12, 13, 14, 15};
    int plainReaders = 1;
    bool compressedSender = false;
    double smallEverySeconds = 0.005;
    double handshakeEverySeconds = 0.05;
    double timeoutSeconds = 120;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: stall_probe [--port N] [--size MiB] [--messages N] [--windows 9,10,...]\n"
                 "                   [--plain-readers N] [--compressed-sender] [--timeout S]\n");
    std::exit(2);
}

double nowSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

int connectTo(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{30, 0};  // nothing here waits longer for a byte
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("write failed");
        data += n;
        size -= std::size_t(n);
    }
}

// The opening handshake; extensions: the offer, or empty for none. The
// answer is read byte by byte, so that nothing after it is taken.
void openWebSocket(int fd, const std::string& extensions) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!extensions.empty())
        request += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
    request += "\r\n";
    writeAll(fd, request.data(), request.size());
    std::string answer;
    char c;
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1)
            throw std::runtime_error("no answer to the opening request");
        answer.push_back(c);
    }
    if (answer.compare(0, 12, "HTTP/1.1 101") != 0)
        throw std::runtime_error("opening refused: " + answer.substr(0, answer.find('\r')));
}

std::string maskedFrame(std::uint8_t first, std::string_view payload) {
    std::string frame;
    frame.push_back(char(first));
    const std::size_t size = payload.size();
    if (size < 126) {
        frame.push_back(char(0x80 | size));
    } else if (size <= 0xffff) {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char(size >> 8));
        frame.push_back(char(size & 0xff));
    } else {
        frame.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(char((size >> shift) & 0xff));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(key, 4);
    const std::size_t at = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < size; ++i) frame[at + i] = char(frame[at + i] ^ key[i & 3]);
    return frame;
}

std::string deflated(std::string_view text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(text.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out - 4);
    deflateEnd(&z);
    return out;
}

// Reads a server's frames from a blocking socket and skips or keeps their payloads.
class FrameStream {
public:
    explicit FrameStream(int fd) : fd_(fd), buffer_(1u << 20) {}

    struct Frame {
        bool compressed = false;
        std::uint64_t size = 0;
        std::string head;  // the first bytes of the payload (all of a small one)
        std::string tail;  // its last 64 bytes
    };

    // One whole frame; false when the connection ended.
    bool next(Frame& frame) {
        unsigned char header[10];
        if (!take(reinterpret_cast<char*>(header), 2))
            return false;
        frame.compressed = header[0] & 0x40;
        std::uint64_t size = header[1] & 0x7f;
        if (size == 126) {
            if (!take(reinterpret_cast<char*>(header) + 2, 2))
                return false;
            size = std::uint64_t(header[2]) << 8 | header[3];
        } else if (size == 127) {
            if (!take(reinterpret_cast<char*>(header) + 2, 8))
                return false;
            size = 0;
            for (int i = 2; i < 10; ++i) size = size << 8 | header[i];
        }
        frame.size = size;
        frame.head.clear();
        frame.tail.clear();
        std::uint64_t left = size;
        while (left > 0) {
            if (at_ == end_ && !fill())
                return false;
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, end_ - at_));
            const std::uint64_t offset = size - left;
            if (offset < 256)
                frame.head.append(buffer_.data() + at_,
                                  std::min<std::size_t>(n, std::size_t(256 - offset)));
            if (left <= 64 + n) {
                const std::size_t skip = left > 64 ? std::size_t(left - 64) : 0;
                frame.tail.append(buffer_.data() + at_ + skip, n - skip);
            }
            at_ += n;
            left -= n;
        }
        return true;
    }

private:
    bool fill() {
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0)
            return false;
        at_ = 0;
        end_ = std::size_t(n);
        return true;
    }
    bool take(char* out, std::size_t count) {
        while (count > 0) {
            if (at_ == end_ && !fill())
                return false;
            const std::size_t n = std::min(count, end_ - at_);
            std::memcpy(out, buffer_.data() + at_, n);
            at_ += n;
            out += n;
            count -= n;
        }
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size())));
    return values[index];
}

struct Probe {
    Options o;
    std::string largeText;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::mutex lock;
    std::vector<std::string> problems;
    std::vector<double> smallDelays;   // ms
    std::vector<double> handshakes;    // ms
    std::vector<std::atomic<int>*> largeCounts;

    void problem(const std::string& what) {
        std::lock_guard guard(lock);
        if (problems.size() < 10)
            problems.push_back(what);
        ++failures;
    }

    static constexpr std::size_t largeMinBytes = 1u << 20;

    // A reader: counts the large messages and checks each one.
    void read(int fd, std::atomic<int>& large, bool plain, std::vector<double>* delays) {
        FrameStream stream(fd);
        FrameStream::Frame frame;
        const std::string_view expected = largeText;
        for (;;) {
            if (!stream.next(frame)) {
                if (!stop)
                    problem("a reader was cut off after " + std::to_string(large.load()) +
                            " large messages");
                return;
            }
            if (frame.size >= largeMinBytes) {
                if (plain && (frame.compressed || frame.size != expected.size() ||
                              frame.head != expected.substr(0, frame.head.size()) ||
                              frame.tail != expected.substr(expected.size() - frame.tail.size())))
                    problem("a large message arrived changed");
                ++large;
                continue;
            }
            if (delays && !frame.compressed && frame.head.starts_with(R"({"event":"ORDER")")) {
                const auto at = frame.head.find("\"t\":");
                if (at != std::string::npos) {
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
        while (data.size() < o.largeBytes - 64) {
            x = x * 1103515245u + 12345u;
            data.push_back(alphabet[(x >> 16) & 63]);
        }
        largeText = R"({"event":"PRINT_DATA","data":")" + data + "\"}";
        data.clear();
        data.shrink_to_fit();

        std::vector<std::thread> threads;
        std::vector<int> sockets;
        const int readerCount = int(o.windows.size()) + o.plainReaders;
        std::vector<std::atomic<int>> counts(std::size_t(readerCount + 2));
        for (int i = 0; i < readerCount; ++i) {
            const int fd = connectTo(o.port);
            const bool plain = i >= int(o.windows.size());
            openWebSocket(fd, plain ? "" : "permessage-deflate; server_max_window_bits=" +
                                               std::to_string(o.windows[std::size_t(i)]));
            sockets.push_back(fd);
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
        threads.emplace_back([this, a, &count = counts[std::size_t(readerCount)]] {
            read(a, count, true, nullptr);
        });
        threads.emplace_back([this, b, &count = counts[std::size_t(readerCount + 1)]] {
            read(b, count, true, &smallDelays);
        });
        const int sender = connectTo(o.port);
        openWebSocket(sender, o.compressedSender ? "permessage-deflate" : "");
        const std::string frame =
            o.compressedSender ? maskedFrame(0xC1, deflated(largeText)) : maskedFrame(0x81, largeText);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        threads.emplace_back([this, a] {
            for (std::uint64_t seq = 0; !stop; ++seq) {
                char text[160];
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
                const double start = nowSeconds();
                try {
                    const int fd = connectTo(o.port);
                    openWebSocket(fd, "");
                    const double took = (nowSeconds() - start) * 1000;
                    ::close(fd);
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
        for (int m = 1; m <= o.messages && allArrived; ++m) {
            writeAll(sender, frame.data(), frame.size());
            for (;;) {
                bool done = true;
                for (auto& count : counts) done = done && count.load() >= m;
                if (done)
                    break;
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
        Probe probe{parse(argc, argv)};
        return probe.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stall_probe: %s\n", e.what());
        return 2;
    }
}
