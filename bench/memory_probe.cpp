// How much memory the relay holds under the traffic that would grow it most,
// read from outside (its resident memory, /proc/PID/status), and whether it
// comes back once that traffic is gone, with no other traffic to help:
//   stalled N   N devices each start a 64 MiB message, send what the relay
//               takes of its first 60 MiB, and stall there
//   staggered   a sender passes eight 63 MiB messages to eight readers that
//               stop reading after 0, 1, ..., 7 of them
//   bomb MiB    one compressed frame that inflates to MiB (a few KB on the wire)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probe_wire.hpp"

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1u << 20;

struct Sampler {
    int pid;
    long idle = 0;
    long peak = 0;

    long sample() {
        const long now = residentKiB(pid);
        peak = std::max(peak, now);
        return now;
    }
    // Samples for seconds; returns the last figure.
    long sampleFor(double seconds) {
        const double end = nowSeconds() + seconds;
        long now = sample();
        while (nowSeconds() < end) {
            std::this_thread::sleep_for(50ms);
            now = sample();
        }
        return now;
    }
};

void report(const std::string& name, Sampler& memory, const std::string& note) {
    const long after1 = memory.sampleFor(1);
    const long after3 = memory.sampleFor(2);
    const long after5 = memory.sampleFor(2);
    std::printf("%-14s idle %4ld MiB  peak %5ld MiB  after 1 s %4ld  3 s %4ld  5 s %4ld MiB  %s\n",
                name.c_str(), memory.idle / 1024, memory.peak / 1024, after1 / 1024,
                after3 / 1024, after5 / 1024, note.c_str());
    std::fflush(stdout);
}

// The status of the close frame that fd has received, if any has: frames
// before it are skipped. -1: none yet; 0: the connection ended without one.
int closeStatus(int fd, std::string& input) {
    char chunk[65536];
    bool ended = false;
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) {
            ended = got == 0;
            break;
        }
        input.append(chunk, std::size_t(got));
    }
    while (input.size() >= 2) {
        const std::size_t length7 = std::uint8_t(input[1]) & 0x7f;
        const std::size_t header = length7 == 126 ? 4 : length7 == 127 ? 10 : 2;
        if (input.size() < header)
            break;
        std::size_t length = length7;
        if (length7 >= 126) {
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = length << 8 | std::uint8_t(input[i]);
        }
        if (input.size() < header + length)
            break;
        if ((std::uint8_t(input[0]) & 0x0f) == 0x8)
            return length >= 2 ? std::uint8_t(input[header]) << 8 | std::uint8_t(input[header + 1])
                               : 0;
        input.erase(0, header + length);
    }
    return ended ? 0 : -1;
}

void stalled(Sampler& memory, int port, int devices) {
    constexpr std::size_t messageBytes = 64 * MiB, sentBytes = 60 * MiB;
    struct Device {
        int fd;
        std::size_t sent = 0;
        std::string input;
        int status = -1;
    };
    std::vector<Device> all;
    // The header of a 64 MiB text frame, masked with a zero key.
    std::string header = {char(0x81), char(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(char((messageBytes >> shift) & 0xff));
    header.append(4, '\0');
    const std::string start = header + R"({"event":"PRINT_DATA","data":")";
    const std::string filler(MiB, 'p');
    for (int i = 0; i < devices; ++i) {
        const int fd = connectTo(port, 64 << 10);
        openWebSocket(fd, "");
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        all.push_back({fd, 0, {}, -1});
    }
    // Each sends what the relay takes, up to 60 MiB, for 10 s; then all stall.
    const double fillEnd = nowSeconds() + 10;
    std::size_t total = 0;
    while (nowSeconds() < fillEnd) {
        bool any = false;
        for (Device& d : all) {
            while (d.sent < sentBytes) {
                const std::string_view chunk =
                    d.sent < start.size()
                        ? std::string_view(start).substr(d.sent)
                        : std::string_view(filler).substr(0, std::min(MiB, sentBytes - d.sent));
                const ssize_t n = ::send(d.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                d.sent += std::size_t(n);
                total += std::size_t(n);
                any = true;
            }
        }
        memory.sample();
        if (!any)
            std::this_thread::sleep_for(20ms);
    }
    // Now a device sends one 60 MiB message at a steady pace: how long until
    // another device has it?
    double through = -1;
    std::thread steady([&] {
        try {
            const int reader = connectTo(port), sender = connectTo(port);
            openWebSocket(reader, "");
            openWebSocket(sender, "");
            std::string text = R"({"event":"PRINT_DATA","data":")";
            text.append(sentBytes - text.size() - 2, 's');
            text += "\"}";
            const std::string frame = maskedFrame(0x81, text);
            const double started = nowSeconds();
            std::thread sending([&] {
                try {
                    writeAll(sender, frame.data(), frame.size());
                } catch (const std::exception&) {
                }
            });
            FrameStream stream(reader);
            FrameStream::Frame f;
            // Each wait for a byte is bounded (30 s); four of them at most.
            for (int waits = 0; waits < 4 && through < 0; ++waits)
                if (stream.next(f) && f.size == text.size())
                    through = nowSeconds() - started;
            ::shutdown(sender, SHUT_RDWR);
            sending.join();
            ::close(reader);
            ::close(sender);
        } catch (const std::exception&) {
        }
    });
    // The relay's stall deadline (30 s; 5 s while others wait for room)
    // closes holders that bring nothing more.
    const double holdEnd = nowSeconds() + 35;
    while (nowSeconds() < holdEnd) {
        for (Device& d : all)
            if (d.status < 0)
                d.status = closeStatus(d.fd, d.input);
        memory.sampleFor(0.2);
    }
    steady.join();
    int closed1008 = 0, open = 0;
    for (Device& d : all) {
        closed1008 += d.status == 1008;
        open += d.status < 0;
        ::close(d.fd);
    }
    report("stalled " + std::to_string(devices), memory,
           std::to_string(total / MiB) + " MiB taken from them in 10 s; " +
               std::to_string(closed1008) + " closed with 1008 after stalling, " +
               std::to_string(open) + " still open when all left; a steady 60 MiB sender " +
               (through < 0 ? std::string("did not get through")
                            : "got through in " + std::to_string(int(through + 0.5)) + " s"));
}

void staggered(Sampler& memory, int port) {
    constexpr std::size_t messageBytes = 63 * MiB;
    constexpr int readers = 8;
    std::string text = R"({"event":"PRINT_DATA","data":")";
    text.append(messageBytes - text.size() - 2, 'p');
    text += "\"}";
    const std::string frame = maskedFrame(0x81, text);
    std::vector<int> fds;
    std::vector<std::thread> threads;
    std::vector<int> got(readers, 0);
    for (int i = 0; i < readers; ++i) {
        const int fd = connectTo(port, 0, 64 << 10);
        openWebSocket(fd, "");
        fds.push_back(fd);
        threads.emplace_back([fd, i, &got] {
            FrameStream stream(fd);
            FrameStream::Frame f;
            while (got[std::size_t(i)] < i && stream.next(f)) ++got[std::size_t(i)];
        });
    }
    const int sender = connectTo(port);
    openWebSocket(sender, "");
    std::thread sending([&] {
        try {
            for (int m = 0; m < readers; ++m) writeAll(sender, frame.data(), frame.size());
        } catch (const std::exception&) {
        }
    });
    const double end = nowSeconds() + 20;
    while (nowSeconds() < end) memory.sampleFor(0.2);
    ::shutdown(sender, SHUT_RDWR);
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    sending.join();
    for (auto& t : threads) t.join();
    for (int fd : fds) ::close(fd);
    ::close(sender);
    report("staggered", memory, "8 readers that stop after 0..7 messages of 63 MiB");
}

void bomb(Sampler& memory, int port, std::size_t inflatedMiB) {
    const std::string zeros(64 * MiB, '\0');
    // A raw deflate stream of inflatedMiB zero bytes, built 64 MiB at a time.
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string compressed(MiB, '\0');
    std::size_t produced = 0;
    for (std::size_t left = inflatedMiB * MiB; left > 0;) {
        const std::size_t take = std::min(left, zeros.size());
        left -= take;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = uInt(take);
        do {
            if (compressed.size() - produced < 65536)
                compressed.resize(compressed.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(compressed.data() + produced);
            z.avail_out = uInt(compressed.size() - produced);
            deflate(&z, left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            produced = compressed.size() - z.avail_out;
        } while (z.avail_in > 0 || z.avail_out == 0);
    }
    deflateEnd(&z);
    compressed.resize(produced - 4);
    const int fd = connectTo(port);
    openWebSocket(fd, "permessage-deflate");
    const std::string frame = maskedFrame(0xC1, compressed);
    writeAll(fd, frame.data(), frame.size());
    std::string input;
    int status = -1;
    const double end = nowSeconds() + 10;
    while (status < 0 && nowSeconds() < end) {
        status = closeStatus(fd, input);
        memory.sampleFor(0.05);
    }
    ::close(fd);
    report("bomb " + std::to_string(inflatedMiB) + " MiB", memory,
           std::to_string(frame.size() / 1024) + " KiB on the wire; closed with " +
               (status < 0 ? std::string("nothing") : std::to_string(status)));
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: memory_probe --relay-pid PID [--port N] CASE...\n"
                 "cases: stalled:N staggered bomb:MiB\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int pid = 0, port = 3456;
    std::vector<std::string> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--relay-pid" && i + 1 < argc)
            pid = std::stoi(argv[++i]);
        else if (a == "--port" && i + 1 < argc)
            port = std::stoi(argv[++i]);
        else if (a.starts_with("stalled:") || a == "staggered" || a.starts_with("bomb:"))
            cases.push_back(a);
        else
            usage();
    }
    if (pid <= 0 || cases.empty())
        usage();
    try {
        for (const std::string& c : cases) {
            Sampler memory{pid};
            memory.idle = memory.sampleFor(0.5);
            memory.peak = memory.idle;
            if (c.starts_with("stalled:"))
                stalled(memory, port, std::stoi(c.substr(8)));
            else if (c == "staggered")
                staggered(memory, port);
            else
                bomb(memory, port, std::stoul(c.substr(5)));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "memory_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
