// loadgen: many WebSocket clients on one thread against a relay on
// 127.0.0.1. Client frames are written by hand (masked, many per write) and
// server frames are read by a small streaming parser, so that the relay, not
// this program, is what runs out of time. Every delivery is checked: each
// event reaches every other client exactly once, intact and in order, and
// never its sender.
//
// With --tls every client speaks TLS (OpenSSL, SNI and certificate name
// "localhost", ALPN http/1.1, the server's certificate checked against
// --tls-ca) and the same checks hold for what it decrypts.
//
// Prints a human summary on stderr and one JSON line on stdout.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "bench_wire.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
    std::string scenario = "fanout";  // as reported: "tls-" and the base under TLS
    std::string base = "fanout";      // the scenario without "tls-"
    std::string server = "relay";     // a label for the report
    std::uint16_t port = 3456;
    int serverPid = 0;
    double warmup = 0.5;    // seconds before measuring
    double duration = 2.5;  // seconds measured
    int clients = 100;
    int senders = 1;  // clients 0..senders-1 send
    int window = 64;  // events of one sender not yet delivered to everyone
    std::size_t dataSize = 256;
    std::string event = "ORDER";
    double rate = 0;        // events/s of each sender; 0: as fast as the window allows
    bool deflate = false;   // offer permessage-deflate
    int broadcasts = 0;     // connections: single events timed one after another
    bool external = false;  // the messages come from a trivial sender, not from our clients
    int openConcurrency = 500;

    // TLS: every client connects through OpenSSL.
    bool tls = false;
    std::string tlsCa;         // the certificate authority that signed the server's certificate
    bool tlsNoVerify = false;  // accept any certificate (never the default)
    std::string tlsName = "localhost";  // SNI and the name the certificate must carry
    std::string tlsMax;                 // "1.2" caps the version; default: the highest both speak
    // TLS 1.3 suites offered. One only, so that every server uses the same
    // cipher: the one that every TLS 1.3 server must have, and that browsers
    // choose first on machines with AES instructions.
    std::string tlsSuites = "TLS_AES_128_GCM_SHA256";
    // The same cipher when TLS 1.2 is all the server speaks.
    std::string tlsCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
};

[[noreturn]] void usage(const char* program) {
    std::fprintf(
        stderr,
        "usage: %s --scenario NAME [--server LABEL] [--port N] [--server-pid PID]\n"
        "          [--warmup S] [--duration S] [--clients N] [--senders N]\n"
        "          [--window N] [--size BYTES] [--event NAME] [--rate N]\n"
        "          [--deflate] [--broadcasts N]\n"
        "          [--tls] [--tls-ca FILE | --tls-no-verify] [--tls-name NAME]\n"
        "          [--tls-max 1.2] [--tls-suites LIST] [--tls-ciphers LIST]\n"
        "scenarios: fanout fanout-deep all-to-all latency latency-200 connections deflate\n"
        "           large\n"
        "           ceiling (against trivial_sender)\n"
        "           tls-NAME: NAME over TLS (the same as NAME with --tls), e.g. tls-fanout\n"
        "  --tls-ca FILE    verify the server's certificate against this CA (PEM)\n"
        "  --tls-no-verify  accept any certificate\n"
        "  --tls-name NAME  SNI and the name the certificate must hold (default localhost)\n"
        "  --tls-max 1.2    offer TLS 1.2 at most (default: 1.3, 1.2 when the server has no more)\n"
        "  --tls-suites L   TLS 1.3 suites offered, in order (default TLS_AES_128_GCM_SHA256\n"
        "                   alone, so that every server uses the same)\n"
        "  --tls-ciphers L  TLS 1.2 ciphers offered (default ECDHE-ECDSA-AES128-GCM-SHA256,\n"
        "                   ECDHE-RSA-AES128-GCM-SHA256)\n",
        program);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    // The scenario sets the defaults; later flags override them.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--scenario")
            o.scenario = argv[i + 1];
    o.base = o.scenario;
    if (o.base.rfind("tls-", 0) == 0) {
        o.base = o.base.substr(4);
        o.tls = true;
    }
    const std::string& s = o.base;
    if (s == "fanout") {
    } else if (s == "fanout-deep") {
        o.window = 1024;
    } else if (s == "all-to-all") {
        o.clients = 20;
        o.senders = 20;
    } else if (s == "latency") {
        o.rate = 2000;
        o.window = 4096;
    } else if (s == "latency-200") {  // a shop's moderate load
        o.rate = 200;
        o.window = 4096;
    } else if (s == "connections") {
        o.clients = 10000;
        o.broadcasts = 5;
    } else if (s == "deflate") {
        o.dataSize = 4096;
        o.deflate = true;
    } else if (s == "large") {
        o.clients = 11;
        o.window = 4;
        o.dataSize = 1 << 20;
        o.event = "PRINT_DATA";
    } else if (s == "ceiling") {
        o.senders = 0;
        o.external = true;
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", s.c_str());
        usage(argv[0]);
    }
    if (o.tls && s == "connections") {
        // Loadgen's side of a full handshake costs about 0.9 ms of its one
        // core (OpenSSL 3.0: the certificate's decoding and check, X25519):
        // 5,000 open in about 5 s.
        o.clients = 5000;
    }
    if (o.tls && s == "large") {
        // uWebSockets.js' SSLApp (20.30) resets a connection that has a
        // second 1 MiB message on its way before the first is handled:
        // one in flight, for every server alike.
        o.window = 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(argv[0]);
            return argv[++i];
        };
        if (a == "--scenario")
            next();
        else if (a == "--server")
            o.server = next();
        else if (a == "--port")
            o.port = std::uint16_t(std::stoi(next()));
        else if (a == "--server-pid")
            o.serverPid = std::stoi(next());
        else if (a == "--warmup")
            o.warmup = std::stod(next());
        else if (a == "--duration")
            o.duration = std::stod(next());
        else if (a == "--clients")
            o.clients = std::stoi(next());
        else if (a == "--senders")
            o.senders = std::stoi(next());
        else if (a == "--window")
            o.window = std::stoi(next());
        else if (a == "--size")
            o.dataSize = std::stoul(next());
        else if (a == "--event")
            o.event = next();
        else if (a == "--rate")
            o.rate = std::stod(next());
        else if (a == "--deflate")
            o.deflate = true;
        else if (a == "--broadcasts")
            o.broadcasts = std::stoi(next());
        else if (a == "--tls")
            o.tls = true;
        else if (a == "--tls-ca")
            o.tlsCa = next();
        else if (a == "--tls-no-verify")
            o.tlsNoVerify = true;
        else if (a == "--tls-name")
            o.tlsName = next();
        else if (a == "--tls-max")
            o.tlsMax = next();
        else if (a == "--tls-suites")
            o.tlsSuites = next();
        else if (a == "--tls-ciphers")
            o.tlsCiphers = next();
        else
            usage(argv[0]);
    }
    if (o.tls) {
        o.scenario = "tls-" + o.base;
        if (o.tlsCa.empty() && !o.tlsNoVerify)
            throw std::invalid_argument("--tls wants --tls-ca FILE (or --tls-no-verify)");
        if (!o.tlsMax.empty() && o.tlsMax != "1.2" && o.tlsMax != "1.3")
            throw std::invalid_argument("--tls-max is 1.2 or 1.3");
    }
    if (o.clients < 2 && !o.external)
        throw std::invalid_argument("at least two clients");
    if (o.senders > o.clients || o.window < 1 || o.duration <= 0 || o.duration > 60 ||
        o.warmup < 0 || o.warmup > 10 || o.clients > 60000)
        throw std::invalid_argument("options out of range");
    if (o.broadcasts > 0)
        o.senders = 1;
    return o;
}

// utime + stime of a process, in seconds; all of its threads. The share in
// the kernel goes to *system when asked for.
double cpuSeconds(int pid, double* system = nullptr) {
    std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/stat" : "/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15)
            stime = std::stoull(field);
    }
    if (system)
        *system = double(stime) / double(sysconf(_SC_CLK_TCK));
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// VmRSS in KiB, 0 when unknown.
long residentKiB(int pid) {
    if (!pid)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// The one CPU that a process is pinned to, or -1.
int pinnedCore(int pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1)
        return -1;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set))
            return i;
    return -1;
}

// Busy and total time of one core since boot, in ticks (/proc/stat "cpuN").
struct CoreTicks {
    unsigned long long busy = 0, total = 0;
};
CoreTicks coreTicks(int core) {
    CoreTicks t;
    if (core < 0)
        return t;
    std::ifstream in("/proc/stat");
    const std::string name = "cpu" + std::to_string(core);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label != name)
            continue;
        unsigned long long v[10] = {};
        for (auto& x : v) fields >> x;
        // user nice system idle iowait irq softirq steal guest guest_nice
        t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
        t.busy = t.total - v[3] - v[4];
        break;
    }
    return t;
}

double busyPercent(const CoreTicks& a, const CoreTicks& b) {
    return b.total > a.total ? 100.0 * double(b.busy - a.busy) / double(b.total - a.total) : -1;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The value of one response header (names matched without case), or "".
std::string headerValue(std::string_view head, std::string_view name) {
    const std::string lowered = lower(head);
    const std::string key = "\r\n" + lower(name) + ":";
    const auto at = lowered.find(key);
    if (at == std::string::npos)
        return {};
    auto start = at + key.size();
    const auto end = head.find("\r\n", start);
    while (start < end && (head[start] == ' ' || head[start] == '\t')) ++start;
    auto stop = end;
    while (stop > start && (head[stop - 1] == ' ' || head[stop - 1] == '\t')) --stop;
    return std::string(head.substr(start, stop - start));
}

// XOR with the 4-byte key, eight bytes at a time.
void mask(std::uint8_t* p, std::size_t n, const std::uint8_t key[4]) {
    std::uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::uint64_t k;
    std::memcpy(&k, k8, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        v ^= k;
        std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i) p[i] ^= key[i % 4];
}

constexpr std::string_view probePrefix = R"({"event":"I_AM_AWAKE",)";
constexpr std::size_t readBufferSize = 256 * 1024;
constexpr int tlsReadAhead = 64 * 1024;            // OpenSSL's read buffer per TLS client
constexpr std::uint64_t externalSeqModulo = 1024;  // trivial_sender's frames repeat

struct ZStream {
    z_stream z{};
    bool deflating = false;
    ~ZStream() {
        if (deflating)
            deflateEnd(&z);
        else
            inflateEnd(&z);
    }
};

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

struct Conn {
    ~Conn() {
        ssl.reset();
        if (fd >= 0)
            ::close(fd);
    }

    int fd = -1;
    int index = 0;
    // The opening handshake runs on the same epoll set as everything after it.
    // Under TLS the socket, once connected, goes through tlsHandshake and
    // sendingRequest; plain TCP sends the request while connecting.
    enum class Stage : std::uint8_t {
        connecting,
        tlsHandshake,
        sendingRequest,
        awaitingAnswer,
        open
    } stage = Stage::connecting;
    Clock::time_point openDeadline;  // for retrying while the server starts
    std::string key;                 // Sec-WebSocket-Key, until the answer
    std::string response;            // the answer so far
    bool closed = false;

    // TLS: OpenSSL reads and writes the socket itself (SSL_set_fd).
    std::unique_ptr<SSL, SslFree> ssl;
    std::string request;           // the opening request, until OpenSSL took it
    bool writeWantsWrite = false;  // SSL_write waits for room in the socket
    bool writeWantsRead = false;   // SSL_write waits for something to read first
    bool readWantsWrite = false;   // SSL_read waits for room in the socket
    bool revisit = false;          // OpenSSL holds bytes read and not yet handed out

    // Frame parser.
    std::uint8_t header[14];
    std::uint8_t headerLength = 0;
    bool inPayload = false;
    std::uint64_t payloadLeft = 0;
    bool frameFin = false;
    bool frameControl = false;
    std::uint8_t controlOpcode = 0;
    std::string control;

    // Message being received.
    bool inMessage = false;
    bool compressed = false;
    std::uint64_t messageLength = 0;  // text bytes so far
    enum class Kind : std::uint8_t { unknown, data, probe, bad, altered } kind = Kind::unknown;
    char head[128];
    unsigned from = 0;
    std::uint64_t seq = 0;

    std::vector<std::uint64_t> expected;  // next sequence number of each sender
    bool gotProbe = false;

    // permessage-deflate, as negotiated.
    bool deflate = false;
    bool resetInflater = false;  // server_no_context_takeover
    bool resetDeflater = false;  // client_no_context_takeover
    int deflateBits = 15;
    std::unique_ptr<ZStream> inflater, deflater;

    // Sending.
    std::vector<std::uint8_t> out, writing;
    std::size_t written = 0;  // of writing
    bool writeBusy = false;
    bool watchingWrites = false;
    int sender = -1;
};

struct Sender {
    int conn = 0;
    std::uint64_t sent = 0;
    std::uint64_t completed = 0;          // every event below this reached everyone
    std::vector<std::uint32_t> arrivals;  // per slot (seq % window): receivers reached
    std::vector<std::int64_t> sentAt;     // ns since start, per seq (paced runs only)
    // Per measured seq: when its first and its last recipient read it (paced runs only).
    std::vector<std::int64_t> firstReadAt, lastReadAt;
    bool pumpPosted = false;
    std::unique_ptr<asio::steady_timer> pacer;
};

class Loadgen {
public:
    explicit Loadgen(Options options)
        : o_(std::move(options)),
          layout_(bench::MessageLayout::make(o_.event, o_.dataSize)),
          readBuffer_(readBufferSize),
          rng_(std::random_device{}()) {
        receiversPerEvent_ = std::uint32_t(o_.clients - 1);
        if (o_.tls)
            makeTlsContext();
    }

    int run() {
        start_ = Clock::now();
        if (o_.serverPid)
            serverCore_ = pinnedCore(o_.serverPid);
        conns_.reserve(std::size_t(o_.clients));
        const std::size_t senderSlots = o_.external ? 1 : std::size_t(std::max(o_.senders, 1));
        for (int i = 0; i < o_.clients; ++i) {
            conns_.push_back(std::make_unique<Conn>());
            conns_.back()->index = i;
            conns_.back()->expected.assign(senderSlots, 0);
        }
        for (int s = 0; s < o_.senders; ++s) {
            auto sender = std::make_unique<Sender>();
            sender->conn = s;
            sender->arrivals.assign(std::size_t(o_.window), 0);
            if (o_.rate > 0) {
                const std::size_t events =
                    std::size_t(o_.rate * (o_.warmup + o_.duration + 1)) + 16;
                sender->sentAt.reserve(events);
                sender->firstReadAt.reserve(events);
                sender->lastReadAt.reserve(events);
            }
            conns_[std::size_t(s)]->sender = s;
            senders_.push_back(std::move(sender));
        }
        asio::co_spawn(io_, main(), [this](std::exception_ptr failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    fail(std::string("aborted: ") + e.what());
                }
            }
            io_.stop();
        });
        // A hard bound on the whole run, whatever happens.
        asio::steady_timer watchdog(io_);
        watchdog.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(o_.warmup + o_.duration + 60)));
        watchdog.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                fail("watchdog: the run took too long");
                io_.stop();
            }
        });
        io_.run();
        report();
        return errorCount_ ? 1 : 0;
    }

private:
    // ---- the run --------------------------------------------------------

    asio::awaitable<void> main() {
        const long rssBefore = residentKiB(o_.serverPid);
        const auto openStart = Clock::now();
        const double serverCpuOpen = cpuSeconds(o_.serverPid);
        const double selfCpuOpen = cpuSeconds(0);
        const CoreTicks serverCoreOpen = coreTicks(serverCore_);
        const CoreTicks selfCoreOpen = coreTicks(selfCore_);
        co_await openAll();
        const auto openEnd = Clock::now();
        const double serverCpuOpened = cpuSeconds(o_.serverPid);
        const double selfCpuOpened = cpuSeconds(0);
        const CoreTicks serverCoreOpened = coreTicks(serverCore_);
        const CoreTicks selfCoreOpened = coreTicks(selfCore_);
        if (errorCount_)
            co_return;
        std::fprintf(stderr, "%s/%s: %d connections open in %.3f s\n", o_.scenario.c_str(),
                     o_.server.c_str(), o_.clients, seconds(openEnd - openStart));

        if (!o_.external)
            co_await barrier();
        if (errorCount_)
            co_return;

        if (o_.broadcasts > 0) {
            co_await pause(200ms);
            const long rssAfter = residentKiB(o_.serverPid);
            metric("open_ms", seconds(openEnd - openStart) * 1e3);
            if (o_.serverPid && rssBefore && rssAfter)
                metric("kib_per_conn", double(rssAfter - rssBefore) / o_.clients);
            // The CPU of both sides while opening: with the loadgen's near a
            // whole core, the opening time says as much about it as about the server.
            if (o_.serverPid)
                metric("open_server_cpu_ms", (serverCpuOpened - serverCpuOpen) * 1e3);
            if (o_.tls) {
                // Opening is bound by whichever side's handshakes cost more.
                metric("opens_per_s", o_.clients / seconds(openEnd - openStart));
                if (o_.serverPid)
                    metric("open_server_cpu_us",
                           (serverCpuOpened - serverCpuOpen) * 1e6 / o_.clients);
                metric("open_loadgen_cpu_us", (selfCpuOpened - selfCpuOpen) * 1e6 / o_.clients,
                       false);
            }
            cpuServer_ = (serverCpuOpened - serverCpuOpen) / seconds(openEnd - openStart) * 100;
            cpuLoadgen_ = (selfCpuOpened - selfCpuOpen) / seconds(openEnd - openStart) * 100;
            coreServer_ = busyPercent(serverCoreOpen, serverCoreOpened);
            coreLoadgen_ = busyPercent(selfCoreOpen, selfCoreOpened);
            co_await timeBroadcasts();
        } else {
            co_await measure();
        }
        co_await drain();
        verify();
        if (o_.rate > 0 && !errorCount_)
            latencyMetrics();
    }

    // Opens every connection, openConcurrency handshakes at a time, each a
    // few plain system calls on the loadgen's epoll set: opening 10,000 must
    // cost the loadgen less than it costs the servers it measures.
    asio::awaitable<void> openAll() {
        openPending_ = o_.clients;
        const int workers = std::min(o_.clients, o_.openConcurrency);
        for (int w = 0; w < workers; ++w) openNext();
        const auto deadline = Clock::now() + 60s;
        while (openPending_ > 0 && !errorCount_) {
            if (Clock::now() > deadline)
                throw std::runtime_error("connections still not open after 60 s");
            co_await pause(1ms);
        }
    }

    void openNext() {
        if (nextToOpen_ >= o_.clients || errorCount_)
            return;
        Conn& c = *conns_[std::size_t(nextToOpen_++)];
        c.openDeadline = Clock::now() + 10s;
        connect(c);
    }

    void failOpening(const std::string& why) {
        fail("opening: " + why);
        openPending_ = 0;
    }

    void connect(Conn& c) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
            return failOpening(std::string("socket: ") + std::strerror(errno));
        const int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(std::uint16_t(o_.port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected =
            ::connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
        if (!connected && errno != EINPROGRESS)
            return connectFailed(c, errno);
        if (o_.tls) {
            // Watched for writing until connected; on loopback it usually is
            // already, and the handshake starts at once.
            c.stage = Conn::Stage::connecting;
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.ptr = &c;
            if (epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, c.fd, &event) != 0)
                return failOpening(std::string("epoll_ctl: ") + std::strerror(errno));
            c.watchingWrites = true;
            if (!epollArmed_)
                armEpoll();
            if (connected)
                tlsOpeningStep(c, EPOLLOUT);
            return;
        }
        // On loopback the connection is usually made by the time connect
        // returns: the request goes at once, else when the socket is writable.
        c.stage = Conn::Stage::connecting;
        if (!sendRequest(c))
            return;
        epoll_event event{};
        event.events = c.stage == Conn::Stage::connecting ? EPOLLOUT : EPOLLIN;
        event.data.ptr = &c;
        if (epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, c.fd, &event) != 0)
            return failOpening(std::string("epoll_ctl: ") + std::strerror(errno));
        if (!epollArmed_)
            armEpoll();
    }

    void connectFailed(Conn& c, int error) {
        c.ssl.reset();  // which leaves the socket open (SSL_set_fd)
        ::close(c.fd);  // which also takes it out of the epoll set
        c.fd = -1;
        c.stage = Conn::Stage::connecting;
        // The server may still be starting.
        if (error != ECONNREFUSED || Clock::now() > c.openDeadline)
            return failOpening(std::string("connect: ") + std::strerror(error));
        auto retry = std::make_shared<asio::steady_timer>(io_, 20ms);
        retry->async_wait([this, &c, retry](boost::system::error_code ec) {
            if (!ec && !errorCount_)
                connect(c);
        });
    }

    void handshakeStep(Conn& c, std::uint32_t events) {
        if (o_.tls)
            return tlsOpeningStep(c, events);
        if (c.stage == Conn::Stage::connecting) {
            if (events & (EPOLLERR | EPOLLHUP)) {
                int error = 0;
                socklen_t size = sizeof error;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                return connectFailed(c, error ? error : ECONNREFUSED);
            }
            if (sendRequest(c) && c.stage == Conn::Stage::awaitingAnswer)
                watch(c, EPOLLIN);
            return;
        }
        const ssize_t n = ::read(c.fd, readBuffer_.data(), readBufferSize);
        if (n == 0)
            return failOpening("the server closed the connection during the handshake");
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                failOpening(std::string("read: ") + std::strerror(errno));
            return;
        }
        c.response.append(reinterpret_cast<const char*>(readBuffer_.data()), std::size_t(n));
        const std::size_t end = c.response.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (c.response.size() > 16384)
                failOpening("handshake response too long");
            return;
        }
        answered(c, end);
    }

    // The answer's head is whole (it ends at end): checks it, and the
    // connection is open. False when the run failed.
    bool answered(Conn& c, std::size_t end) {
        try {
            const std::string_view head(c.response.data(), end + 2);
            if (head.rfind("HTTP/1.1 101", 0) != 0)
                throw std::runtime_error("handshake refused: " +
                                         std::string(head.substr(0, head.find('\r'))));
            if (headerValue(head, "Sec-WebSocket-Accept") != bench::acceptKey(c.key))
                throw std::runtime_error("handshake: wrong Sec-WebSocket-Accept");
            negotiate(c, headerValue(head, "Sec-WebSocket-Extensions"));
        } catch (const std::exception& e) {
            failOpening(e.what());
            return false;
        }
        c.stage = Conn::Stage::open;
        const std::string early = c.response.substr(end + 4);
        std::string().swap(c.response);
        std::string().swap(c.key);
        --openPending_;
        if (!early.empty())
            consume(c, reinterpret_cast<const std::uint8_t*>(early.data()), early.size());
        openNext();
        return !errorCount_;
    }

    std::string openingRequest(Conn& c) {
        if (c.key.empty()) {
            std::uint8_t nonce[16];
            for (auto& b : nonce) b = std::uint8_t(rng_());
            c.key = bench::base64(nonce, sizeof nonce);
        }
        std::string request =
            "GET / HTTP/1.1\r\nHost: " + (o_.tls ? o_.tlsName : std::string("127.0.0.1")) + ":" +
            std::to_string(o_.port) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: " +
            c.key + "\r\nSec-WebSocket-Version: 13\r\n";
        if (o_.deflate)
            request += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
        request += "\r\n";
        return request;
    }

    // Sends the opening request once the socket is connected; false when the
    // connection failed (and is being retried or the run failed).
    bool sendRequest(Conn& c) {
        const std::string request = openingRequest(c);
        const ssize_t n = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;  // still connecting
        if (n < 0 && errno == ECONNREFUSED) {
            connectFailed(c, errno);
            return false;
        }
        // A fresh socket takes a few hundred bytes whole.
        if (n != ssize_t(request.size())) {
            failOpening(n < 0 ? std::string("write: ") + std::strerror(errno)
                              : "handshake request not taken whole");
            return false;
        }
        c.stage = Conn::Stage::awaitingAnswer;
        return true;
    }

    void negotiate(Conn& c, const std::string& extensions) {
        const std::string e = lower(extensions);
        if (e.empty())
            return;
        if (!o_.deflate || e.find("permessage-deflate") == std::string::npos)
            throw std::runtime_error("unexpected extension: " + extensions);
        c.deflate = true;
        c.resetInflater = e.find("server_no_context_takeover") != std::string::npos;
        c.resetDeflater = e.find("client_no_context_takeover") != std::string::npos;
        const auto bits = e.find("client_max_window_bits=");
        if (bits != std::string::npos)
            c.deflateBits = std::max(9, std::atoi(e.c_str() + bits + 23));
        c.inflater = std::make_unique<ZStream>();
        if (inflateInit2(&c.inflater->z, -15) != Z_OK)
            throw std::runtime_error("inflateInit2");
        if (c.sender >= 0) {
            c.deflater = std::make_unique<ZStream>();
            c.deflater->deflating = true;
            if (deflateInit2(&c.deflater->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -c.deflateBits, 8,
                             Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::runtime_error("deflateInit2");
        }
        ++negotiatedDeflate_;
    }

    // ---- TLS ------------------------------------------------------------

    // One context for every client: the CA store is loaded once. Every
    // client makes a full handshake (no session is resumed), as devices that
    // come one by one would.
    void makeTlsContext() {
        tlsContext_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX* ctx = tlsContext_.get();
        if (!ctx)
            throw std::runtime_error("SSL_CTX_new: " + tlsErrors());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (o_.tlsMax == "1.2")
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        if (SSL_CTX_set_ciphersuites(ctx, o_.tlsSuites.c_str()) != 1)
            throw std::runtime_error("--tls-suites: " + tlsErrors());
        if (SSL_CTX_set_cipher_list(ctx, o_.tlsCiphers.c_str()) != 1)
            throw std::runtime_error("--tls-ciphers: " + tlsErrors());
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        // Read ahead: one read takes what the socket holds, several records,
        // instead of a header and then a body per record.
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, tlsReadAhead);
        // Many idle clients: their buffers go back while they are empty.
        if (o_.clients > 1000)
            SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
        if (o_.tlsNoVerify) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        } else {
            if (SSL_CTX_load_verify_locations(ctx, o_.tlsCa.c_str(), nullptr) != 1)
                throw std::runtime_error("--tls-ca " + o_.tlsCa + ": " + tlsErrors());
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        }
    }

    // Every error OpenSSL queued on this thread, oldest first.
    static std::string tlsErrors() {
        std::string text;
        while (const unsigned long e = ERR_get_error()) {
            char line[256];
            ERR_error_string_n(e, line, sizeof line);
            text += (text.empty() ? "" : "; ") + std::string(line);
        }
        return text.empty() ? "no detail" : text;
    }

    // Why an SSL call failed, from SSL_get_error's answer.
    // The queue is drained in every case.
    std::string tlsFailure(Conn& c, int error) {
        const int savedErrno = errno;
        const std::string queued = tlsErrors();
        const long verified = c.ssl ? SSL_get_verify_result(c.ssl.get()) : X509_V_OK;
        if (verified != X509_V_OK)
            return std::string("certificate: ") + X509_verify_cert_error_string(verified);
        if (error == SSL_ERROR_SYSCALL)
            return savedErrno ? std::string(std::strerror(savedErrno))
                              : "the server closed the connection";
        if (error == SSL_ERROR_ZERO_RETURN)
            return "the server ended the TLS session";
        return queued;
    }

    // The TLS side of a connected socket: SNI, the name to verify, ALPN.
    bool startTls(Conn& c) {
        c.ssl.reset(SSL_new(tlsContext_.get()));
        SSL* ssl = c.ssl.get();
        if (!ssl || SSL_set_fd(ssl, c.fd) != 1) {
            failOpening("SSL_new: " + tlsErrors());
            return false;
        }
        const char* name = o_.tlsName.c_str();
        in_addr address{};
        const bool literal = inet_pton(AF_INET, name, &address) == 1;
        if (!literal)
            SSL_set_tlsext_host_name(ssl, name);  // SNI takes no address
        if (!o_.tlsNoVerify) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            if ((literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name)
                         : X509_VERIFY_PARAM_set1_host(param, name, 0)) != 1) {
                failOpening("--tls-name: " + tlsErrors());
                return false;
            }
        }
        static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(ssl, alpn, sizeof alpn);
        SSL_set_connect_state(ssl);
        c.stage = Conn::Stage::tlsHandshake;
        return true;
    }

    // The opening under TLS, one step per readiness: connected, handshake,
    // request written, answer read.
    void tlsOpeningStep(Conn& c, std::uint32_t events) {
        if (c.stage == Conn::Stage::connecting) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error || (events & (EPOLLERR | EPOLLHUP)))
                return connectFailed(c, error ? error : ECONNREFUSED);
            if (!startTls(c))
                return;
        }
        SSL* ssl = c.ssl.get();
        if (c.stage == Conn::Stage::tlsHandshake) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl);
            if (r != 1) {
                const int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_WANT_READ)
                    return watch(c, EPOLLIN);
                if (e == SSL_ERROR_WANT_WRITE)
                    return watch(c, EPOLLOUT);
                return failOpening("TLS handshake: " + tlsFailure(c, e));
            }
            if (tlsVersion_.empty())
                describeTls(ssl);
            c.request = openingRequest(c);
            c.stage = Conn::Stage::sendingRequest;
        }
        if (c.stage == Conn::Stage::sendingRequest) {
            std::size_t n = 0;
            ERR_clear_error();
            const int r = SSL_write_ex(ssl, c.request.data(), c.request.size(), &n);
            if (r != 1) {
                const int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_WANT_WRITE)
                    return watch(c, EPOLLOUT);
                if (e == SSL_ERROR_WANT_READ)
                    return watch(c, EPOLLIN);
                return failOpening("writing the request: " + tlsFailure(c, e));
            }
            std::string().swap(c.request);
            c.stage = Conn::Stage::awaitingAnswer;
            watch(c, EPOLLIN);
        }
        // Everything OpenSSL can hand out now: it may hold bytes read ahead
        // that the socket no longer shows.
        for (;;) {
            std::size_t n = 0;
            ERR_clear_error();
            const int r = SSL_read_ex(ssl, readBuffer_.data(), readBufferSize, &n);
            if (r != 1) {
                const int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_WANT_READ)
                    return watch(c, EPOLLIN);
                if (e == SSL_ERROR_WANT_WRITE)
                    return watch(c, EPOLLIN | EPOLLOUT);
                return failOpening("reading the answer: " + tlsFailure(c, e));
            }
            c.response.append(reinterpret_cast<const char*>(readBuffer_.data()), n);
            const std::size_t end = c.response.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.response.size() > 16384)
                    return failOpening("handshake response too long");
                continue;
            }
            watch(c, EPOLLIN);
            if (answered(c, end))
                onReadableTls(c);  // frames that came with the answer
            return;
        }
    }

    void describeTls(SSL* ssl) {
        tlsVersion_ = SSL_get_version(ssl);
        tlsSuite_ = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        const unsigned char* alpn = nullptr;
        unsigned alpnSize = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpnSize);
        tlsAlpn_.assign(reinterpret_cast<const char*>(alpn), alpnSize);
        const int group = SSL_get_negotiated_group(ssl);
        const char* groupName = group ? OBJ_nid2sn(group & ~TLSEXT_nid_unknown) : nullptr;
        tlsGroup_ = groupName ? groupName : "?";
    }

    // Client 0 sends probes until every other client has seen one: then the
    // server has registered them all, and nothing measured can be missed.
    asio::awaitable<void> barrier() {
        Conn& prober = *conns_[0];
        const auto interval = o_.clients > 1000 ? 200ms : 20ms;
        const auto deadline = Clock::now() + 20s;
        for (int k = 0;; ++k) {
            int missing = 0;
            for (std::size_t i = 1; i < conns_.size(); ++i) missing += !conns_[i]->gotProbe;
            if (!missing)
                break;
            if (Clock::now() > deadline)
                throw std::runtime_error("barrier: " + std::to_string(missing) +
                                         " clients never heard the probe");
            if (!prober.writeBusy)
                queueFrame(prober,
                           R"({"event":"I_AM_AWAKE","data":{"probe":)" + std::to_string(k) + "}}");
            flush(prober);
            co_await pause(interval);
        }
        co_await pause(20ms);  // stragglers of the last probes are ignored anyway
    }

    asio::awaitable<void> measure() {
        running_ = true;
        for (auto& s : senders_) {
            if (o_.rate > 0)
                startPacer(*s);
            else
                pump(*s);
        }
        co_await pause(std::chrono::duration<double>(o_.warmup));
        const auto t0 = Clock::now();
        const std::uint64_t d0 = deliveries_;
        const std::uint64_t records0 = tlsReads_, recordBytes0 = tlsBytesRead_;
        double serverSys0 = 0, selfSys0 = 0, serverSys1 = 0, selfSys1 = 0;
        const double server0 = cpuSeconds(o_.serverPid, &serverSys0),
                     self0 = cpuSeconds(0, &selfSys0);
        const CoreTicks serverCore0 = coreTicks(serverCore_), selfCore0 = coreTicks(selfCore_);
        measuredFrom_ = t0;
        co_await pause(std::chrono::duration<double>(o_.duration));
        const auto t1 = Clock::now();
        const std::uint64_t d1 = deliveries_;
        const std::uint64_t records1 = tlsReads_, recordBytes1 = tlsBytesRead_;
        const double server1 = cpuSeconds(o_.serverPid, &serverSys1),
                     self1 = cpuSeconds(0, &selfSys1);
        const CoreTicks serverCore1 = coreTicks(serverCore_), selfCore1 = coreTicks(selfCore_);
        measuredUntil_ = t1;
        running_ = false;
        const double elapsed = seconds(t1 - t0);
        if (o_.serverPid)
            cpuServer_ = (server1 - server0) / elapsed * 100;
        cpuLoadgen_ = (self1 - self0) / elapsed * 100;
        sysServer_ = (serverSys1 - serverSys0) / elapsed * 100;
        sysLoadgen_ = (selfSys1 - selfSys0) / elapsed * 100;
        coreServer_ = busyPercent(serverCore0, serverCore1);
        coreLoadgen_ = busyPercent(selfCore0, selfCore1);
        const double rate = double(d1 - d0) / elapsed;
        if (server1 > server0 && o_.rate <= 0)
            metric("deliveries_per_server_cpu_s", double(d1 - d0) / (server1 - server0), false);
        if (o_.base == "large")
            metric("mib_per_s", rate * double(o_.dataSize) / (1 << 20));
        else if (o_.rate <= 0)
            metric("deliveries_per_s", rate);
        metric("deliveries_measured", double(d1 - d0), false);
        // Each SSL_read hands out one record: the size of the server's records.
        if (records1 > records0)
            metric("tls_record_bytes",
                   double(recordBytes1 - recordBytes0) / double(records1 - records0), false);
    }

    asio::awaitable<void> timeBroadcasts() {
        Sender& s = *senders_[0];
        std::vector<double> times;
        running_ = true;
        for (int b = 0; b < o_.broadcasts && !errorCount_; ++b) {
            const auto t0 = Clock::now();
            queueEvent(*conns_[std::size_t(s.conn)], s);
            flush(*conns_[std::size_t(s.conn)]);
            const auto deadline = t0 + 20s;
            while (s.completed < s.sent && !errorCount_) {
                if (Clock::now() > deadline)
                    throw std::runtime_error("broadcast not delivered after 20 s");
                co_await pause(1ms);
            }
            // The moment of the last arrival, not of this poll.
            times.push_back(seconds(lastCompletion_ - t0) * 1e3);
            co_await pause(50ms);
        }
        running_ = false;
        std::sort(times.begin(), times.end());
        if (!times.empty())
            metric("broadcast_ms", times[times.size() / 2]);
    }

    // Waits until everything sent has reached everyone.
    asio::awaitable<void> drain() {
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            bool pending = false;
            for (auto& s : senders_) pending |= s->completed < s->sent;
            if (!pending || errorCount_)
                co_return;
            if (Clock::now() > deadline) {
                fail("drain: events still undelivered after 20 s");
                co_return;
            }
            co_await pause(2ms);
        }
    }

    void verify() {
        if (o_.external)
            return;
        for (auto& c : conns_)
            for (auto& s : senders_) {
                if (s->conn == c->index)
                    continue;
                if (c->expected[std::size_t(s->conn)] != s->sent)
                    fail("client " + std::to_string(c->index) + " got " +
                         std::to_string(c->expected[std::size_t(s->conn)]) + " of the " +
                         std::to_string(s->sent) + " events of client " + std::to_string(s->conn));
            }
    }

    template <class Duration>
    asio::awaitable<void> pause(Duration d) {
        asio::steady_timer timer(io_);
        timer.expires_after(std::chrono::duration_cast<Clock::duration>(d));
        co_await timer.async_wait(asio::use_awaitable);
    }

    // ---- sending --------------------------------------------------------

    void startPacer(Sender& s) {
        s.pacer = std::make_unique<asio::steady_timer>(io_);
        paceStart_ = Clock::now();
        pace(s);
    }

    void pace(Sender& s) {
        if (!running_)
            return;
        const auto now = Clock::now();
        const auto due = std::uint64_t(seconds(now - paceStart_) * o_.rate) + 1;
        Conn& c = *conns_[std::size_t(s.conn)];
        while (s.sent < due && s.sent - s.completed < std::uint64_t(o_.window)) queueEvent(c, s);
        flush(c);
        const auto next = paceStart_ + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(double(due) / o_.rate));
        s.pacer->expires_at(next);
        s.pacer->async_wait([this, &s](boost::system::error_code ec) {
            if (!ec)
                pace(s);
        });
    }

    void schedulePump(Sender& s) {
        if (s.pumpPosted || !running_ || o_.rate > 0 || o_.broadcasts > 0)
            return;
        s.pumpPosted = true;
        // Posted: runs after the reads that are ready now, so one write carries
        // every event that the window freed in this turn.
        asio::post(io_, [this, &s] {
            s.pumpPosted = false;
            pump(s);
        });
    }

    void pump(Sender& s) {
        if (!running_)
            return;
        Conn& c = *conns_[std::size_t(s.conn)];
        if (c.writeBusy)
            return;
        std::size_t bytes = 0;
        while (s.sent - s.completed < std::uint64_t(o_.window) && bytes < (8u << 20)) {
            bytes += queueEvent(c, s);
        }
        flush(c);
    }

    std::size_t queueEvent(Conn& c, Sender& s) {
        const std::uint64_t seq = s.sent++;
        if (o_.rate > 0) {
            s.sentAt.push_back((Clock::now() - start_).count());
            s.firstReadAt.push_back(-1);
            s.lastReadAt.push_back(-1);
        }
        scratch_.resize(layout_.size());
        layout_.write(scratch_.data(), unsigned(s.conn), seq);
        return queueFrame(c, scratch_);
    }

    // Appends one masked text frame, compressed when negotiated.
    std::size_t queueFrame(Conn& c, std::string_view text) {
        const std::uint8_t* payload = reinterpret_cast<const std::uint8_t*>(text.data());
        std::size_t size = text.size();
        bool rsv1 = false;
        if (c.deflate && c.deflater) {
            compress(c, text);
            payload = compressed_.data();
            size = compressed_.size();
            rsv1 = true;
        }
        std::uint8_t head[14];
        std::size_t h = 0;
        head[h++] = std::uint8_t(0x81 | (rsv1 ? 0x40 : 0));
        if (size < 126) {
            head[h++] = std::uint8_t(0x80 | size);
        } else if (size < 65536) {
            head[h++] = 0x80 | 126;
            head[h++] = std::uint8_t(size >> 8);
            head[h++] = std::uint8_t(size);
        } else {
            head[h++] = 0x80 | 127;
            for (int i = 7; i >= 0; --i) head[h++] = std::uint8_t(std::uint64_t(size) >> (i * 8));
        }
        const std::uint32_t key = std::uint32_t(rng_());
        std::memcpy(head + h, &key, 4);
        h += 4;
        const std::size_t at = c.out.size();
        c.out.resize(at + h + size);
        std::memcpy(c.out.data() + at, head, h);
        std::memcpy(c.out.data() + at + h, payload, size);
        mask(c.out.data() + at + h, size, head + h - 4);
        return h + size;
    }

    void compress(Conn& c, std::string_view text) {
        z_stream& z = c.deflater->z;
        compressed_.resize(text.size() + 64);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z.avail_in = uInt(text.size());
        std::size_t produced = 0;
        for (;;) {
            if (produced + 64 > compressed_.size())
                compressed_.resize(compressed_.size() * 2);
            z.next_out = compressed_.data() + produced;
            z.avail_out = uInt(compressed_.size() - produced);
            const int rc = deflate(&z, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw std::runtime_error("deflate failed");
            produced = compressed_.size() - z.avail_out;
            if (z.avail_in == 0 && z.avail_out != 0)
                break;
        }
        // A message ends with the empty stored block 00 00 ff ff, left off on the wire.
        if (produced >= 4)
            produced -= 4;
        compressed_.resize(produced);
        if (c.resetDeflater)
            deflateReset(&z);
    }

    // Writes what is queued, now, as far as the socket takes it; the rest
    // when the socket is writable again.
    void flush(Conn& c) {
        if (c.writeBusy || c.out.empty() || c.closed || c.fd < 0)
            return;
        std::swap(c.out, c.writing);
        c.out.clear();
        c.written = 0;
        c.writeBusy = true;
        continueWrite(c);
    }

    void continueWrite(Conn& c) {
        if (c.ssl)
            return continueWriteTls(c);
        while (c.written < c.writing.size()) {
            const ssize_t n =
                ::write(c.fd, c.writing.data() + c.written, c.writing.size() - c.written);
            if (n > 0) {
                c.written += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(c, EPOLLIN | EPOLLOUT);
                return;
            }
            lost(c, std::string("write: ") + std::strerror(errno));
            return;
        }
        if (c.watchingWrites)
            watch(c, EPOLLIN);
        writeDone(c);
    }

    void writeDone(Conn& c) {
        c.writeBusy = false;
        c.writing.clear();
        if (!c.out.empty()) {
            flush(c);
        } else if (c.sender >= 0) {
            schedulePump(*senders_[std::size_t(c.sender)]);
        }
    }

    // Under TLS: one SSL_write for everything queued, so that the frames of
    // one turn go out in as few records as fit (16 KiB of plain text each).
    // When it must wait, the very same call is made again, as OpenSSL asks.
    void continueWriteTls(Conn& c) {
        c.writeWantsRead = false;
        std::size_t n = 0;
        // No ERR_clear_error() here or before SSL_read (it costs 2 % of a
        // fanout run): the queue is empty while the run is well, since every
        // failure ends the connection and tlsErrors() drains what it queued.
        const int r = SSL_write_ex(c.ssl.get(), c.writing.data(), c.writing.size(), &n);
        if (r != 1) {
            const int e = SSL_get_error(c.ssl.get(), r);
            if (e == SSL_ERROR_WANT_WRITE) {
                c.writeWantsWrite = true;
                tlsWatch(c);
            } else if (e == SSL_ERROR_WANT_READ) {
                c.writeWantsWrite = false;
                c.writeWantsRead = true;  // the next read calls again
                tlsWatch(c);
            } else {
                lost(c, "SSL_write: " + tlsFailure(c, e));
            }
            return;
        }
        c.written = n;
        c.writeWantsWrite = false;
        tlsWatch(c);
        writeDone(c);
    }

    // Readable always; writable too while a write or a read waits for room.
    void tlsWatch(Conn& c) {
        const bool writes = c.writeWantsWrite || c.readWantsWrite;
        if (writes != c.watchingWrites && !c.closed)
            watch(c, EPOLLIN | (writes ? EPOLLOUT : 0u));
    }

    // ---- receiving ------------------------------------------------------

    // Every connection lives on an epoll set of our own (level-triggered, so
    // one read per socket per turn is enough), and Asio watches that set as
    // one descriptor: one read per ready socket, and no epoll_ctl per read.
    void watch(Conn& c, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &c;
        epoll_ctl(epoll_.native_handle(), EPOLL_CTL_MOD, c.fd, &event);
        c.watchingWrites = events & EPOLLOUT;
    }

    void armEpoll() {
        epollArmed_ = true;
        epoll_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [this](boost::system::error_code ec) {
                              epollArmed_ = false;
                              if (!ec)
                                  onEpoll();
                          });
    }

    // Serves the ready sockets until none is left, a bounded number of
    // rounds; then lets timers and writes run before the next.
    void onEpoll() {
        epoll_event events[256];
        for (int round = 0; round < 8; ++round) {
            const int n = epoll_wait(epoll_.native_handle(), events, 256, 0);
            if (n <= 0 && revisits_.empty()) {
                armEpoll();
                return;
            }
            readNs_ = (Clock::now() - start_).count();
            for (int i = 0; i < n; ++i) {
                Conn& c = *static_cast<Conn*>(events[i].data.ptr);
                if (c.closed)
                    continue;
                if (c.stage != Conn::Stage::open) {
                    handshakeStep(c, events[i].events);
                    continue;
                }
                if (c.ssl) {
                    tlsReady(c, events[i].events);
                    continue;
                }
                if (events[i].events & EPOLLOUT)
                    continueWrite(c);
                if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                    onReadable(c);
            }
            serveRevisits();
        }
        asio::post(io_, [this] { onEpoll(); });
    }

    void onReadable(Conn& c) {
        for (;;) {
            const ssize_t n = ::read(c.fd, readBuffer_.data(), readBufferSize);
            if (n > 0) {
                consume(c, readBuffer_.data(), std::size_t(n));
                return;
            }
            if (n == 0) {
                lost(c, "the server closed the connection");
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                lost(c, std::string("read: ") + std::strerror(errno));
            return;
        }
    }

    void tlsReady(Conn& c, std::uint32_t events) {
        if (events & EPOLLOUT) {
            if (c.writeWantsWrite)
                continueWrite(c);
            if (c.readWantsWrite && !c.closed)
                onReadableTls(c);
        }
        if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !c.closed)
            onReadableTls(c);
    }

    // SSL_read until OpenSSL wants the socket again, up to what one plain
    // read takes (readBufferSize); each call hands out one record's text,
    // decrypted where it was read and copied into the shared buffer. What
    // OpenSSL still holds then is served in the same turn's next round
    // (serveRevisits): epoll shows only what the socket holds.
    void onReadableTls(Conn& c) {
        if (c.readWantsWrite) {
            c.readWantsWrite = false;
            tlsWatch(c);
        }
        SSL* ssl = c.ssl.get();
        std::size_t taken = 0;
        bool full = false;
        while (!c.closed) {
            std::size_t n = 0;
            const int r = SSL_read_ex(ssl, readBuffer_.data(), readBufferSize, &n);
            if (r == 1) {
                ++tlsReads_;
                tlsBytesRead_ += n;
                consume(c, readBuffer_.data(), n);
                taken += n;
                if (taken >= readBufferSize) {
                    full = true;
                    break;
                }
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ)
                break;
            if (e == SSL_ERROR_WANT_WRITE) {
                c.readWantsWrite = true;
                tlsWatch(c);
                break;
            }
            lost(c, "SSL_read: " + tlsFailure(c, e));
            return;
        }
        const bool pending = full && !c.closed && SSL_has_pending(ssl);
        if (pending && !c.revisit)
            revisits_.push_back(&c);
        c.revisit = pending;
        if (c.writeWantsRead && !c.closed)
            continueWrite(c);
    }

    void serveRevisits() {
        if (revisits_.empty())
            return;
        std::vector<Conn*> due;
        due.swap(revisits_);
        for (Conn* c : due)
            if (c->revisit && !c->closed) {
                c->revisit = false;
                onReadableTls(*c);
            }
    }

    void lost(Conn& c, const std::string& why) {
        if (c.fd >= 0)
            epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, c.fd, nullptr);
        c.closed = true;
        fail("client " + std::to_string(c.index) + ": " + why);
    }

    static std::size_t headerSize(std::uint8_t second) {
        const std::uint8_t len = second & 0x7f;
        return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
    }

    void consume(Conn& c, const std::uint8_t* p, std::size_t n) {
        while (n > 0 && !c.closed) {
            if (!c.inPayload) {
                const std::uint8_t* h;
                if (c.headerLength == 0 && n >= 2 && n >= headerSize(p[1])) {
                    h = p;  // the whole header is here: read it in place
                    const std::size_t size = headerSize(p[1]);
                    p += size;
                    n -= size;
                } else {
                    // Collect a header split between reads.
                    if (c.headerLength < 2) {
                        c.header[c.headerLength++] = *p++;
                        --n;
                        continue;
                    }
                    const std::size_t size = headerSize(c.header[1]);
                    const std::size_t take = std::min(n, size - c.headerLength);
                    std::memcpy(c.header + c.headerLength, p, take);
                    c.headerLength = std::uint8_t(c.headerLength + take);
                    p += take;
                    n -= take;
                    if (c.headerLength < size)
                        continue;
                    h = c.header;
                }
                c.headerLength = 0;
                if (!startFrame(c, h))
                    return;
                if (c.payloadLeft == 0)
                    endFrame(c);
                continue;
            }
            const std::size_t take = std::size_t(std::min<std::uint64_t>(n, c.payloadLeft));
            if (c.frameControl)
                c.control.append(reinterpret_cast<const char*>(p), take);
            else if (c.compressed)
                inflateBytes(c, p, take, false);
            else
                textBytes(c, reinterpret_cast<const char*>(p), take);
            p += take;
            n -= take;
            c.payloadLeft -= take;
            if (c.payloadLeft == 0)
                endFrame(c);
        }
    }

    bool startFrame(Conn& c, const std::uint8_t* h) {
        const bool fin = h[0] & 0x80;
        const bool rsv1 = h[0] & 0x40;
        const std::uint8_t opcode = h[0] & 0x0f;
        if (h[1] & 0x80)
            return protocolError(c, "masked frame from the server");
        std::uint64_t length = h[1] & 0x7f;
        if (length == 126) {
            length = std::uint64_t(h[2]) << 8 | h[3];
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = length << 8 | h[2 + i];
        }
        c.frameFin = fin;
        c.payloadLeft = length;
        c.inPayload = true;
        if (opcode >= 8) {
            if (!fin || length > 125)
                return protocolError(c, "bad control frame");
            c.frameControl = true;
            c.controlOpcode = opcode;
            c.control.clear();
            return true;
        }
        c.frameControl = false;
        if (opcode == 0) {
            if (!c.inMessage || rsv1)
                return protocolError(c, "unexpected continuation frame");
            return true;
        }
        if (opcode != 1)
            return protocolError(
                c, "a frame that is not text (opcode " + std::to_string(opcode) + ")");
        if (c.inMessage)
            return protocolError(c, "new message inside a fragmented one");
        if (rsv1 && !c.deflate)
            return protocolError(c, "compressed frame without permessage-deflate");
        c.inMessage = true;
        c.compressed = rsv1;
        c.messageLength = 0;
        c.kind = Conn::Kind::unknown;
        return true;
    }

    bool protocolError(Conn& c, const std::string& what) {
        c.closed = true;
        fail("client " + std::to_string(c.index) + ": " + what);
        return false;
    }

    void endFrame(Conn& c) {
        c.inPayload = false;
        if (c.frameControl) {
            c.frameControl = false;
            if (c.controlOpcode == 0x9) {  // ping: answer with the same payload
                std::uint8_t frame[6 + 125] = {0x8a, std::uint8_t(0x80 | c.control.size())};
                std::memcpy(frame + 6, c.control.data(), c.control.size());
                c.out.insert(c.out.end(), frame, frame + 6 + c.control.size());
                flush(c);
            } else if (c.controlOpcode == 0x8) {
                lost(c, "close frame from the server");
            }
            return;
        }
        if (!c.frameFin)
            return;
        if (c.compressed) {
            static constexpr std::uint8_t trailer[4] = {0x00, 0x00, 0xff, 0xff};
            inflateBytes(c, trailer, 4, true);
        }
        endMessage(c);
    }

    void inflateBytes(Conn& c, const std::uint8_t* p, std::size_t n, bool last) {
        z_stream& z = c.inflater->z;
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = uInt(n);
        do {
            z.next_out = inflated_;
            z.avail_out = sizeof inflated_;
            const int rc = inflate(&z, Z_SYNC_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
                protocolError(c, std::string("inflate: ") + (z.msg ? z.msg : "error"));
                return;
            }
            const std::size_t produced = sizeof inflated_ - z.avail_out;
            if (produced)
                textBytes(c, reinterpret_cast<const char*>(inflated_), produced);
            if (produced == 0 && rc == Z_BUF_ERROR)
                break;
        } while (z.avail_in > 0 || z.avail_out == 0);
        if (last && c.resetInflater)
            inflateReset(&z);
    }

    void classify(Conn& c, const char* head, std::size_t length) {
        if (length >= probePrefix.size() &&
            std::memcmp(head, probePrefix.data(), probePrefix.size()) == 0)
            c.kind = Conn::Kind::probe;
        else if (length == layout_.headSize() && layout_.readHead(head, c.from, c.seq))
            c.kind = Conn::Kind::data;
        else
            c.kind = Conn::Kind::bad;
    }

    // The text of the current message, piece by piece.
    void textBytes(Conn& c, const char* p, std::size_t n) {
        const std::size_t headSize = layout_.headSize();
        if (c.messageLength < headSize) {
            const std::size_t take = std::min(n, headSize - std::size_t(c.messageLength));
            if (c.messageLength == 0 && take == headSize) {
                std::memcpy(c.head, p, std::min<std::size_t>(take, 64));
                classify(c, p, take);
            } else {
                std::memcpy(c.head + c.messageLength, p, take);
                if (c.messageLength + take == headSize)
                    classify(c, c.head, headSize);
            }
            c.messageLength += take;
            p += take;
            n -= take;
            if (n == 0)
                return;
        }
        if (c.kind == Conn::Kind::data) {
            const std::size_t offset = std::size_t(c.messageLength) - headSize;
            if (offset + n > layout_.tail.size() ||
                std::memcmp(p, layout_.tail.data() + offset, n) != 0) {
                c.kind = Conn::Kind::altered;
                fail("client " + std::to_string(c.index) + ": event " + std::to_string(c.seq) +
                     " of client " + std::to_string(c.from) + " arrived altered");
            }
        }
        c.messageLength += n;
    }

    void endMessage(Conn& c) {
        c.inMessage = false;
        if (c.kind == Conn::Kind::unknown)
            classify(c, c.head, std::size_t(c.messageLength));
        switch (c.kind) {
            case Conn::Kind::probe:
                c.gotProbe = true;
                return;
            case Conn::Kind::bad:
                fail("client " + std::to_string(c.index) + ": unexpected message " +
                     std::string(c.head, std::min<std::size_t>(std::size_t(c.messageLength), 48)));
                return;
            case Conn::Kind::unknown:
            case Conn::Kind::altered:
                return;
            case Conn::Kind::data:
                break;
        }
        if (c.messageLength != layout_.size()) {
            fail("client " + std::to_string(c.index) + ": event " + std::to_string(c.seq) +
                 " arrived truncated");
            return;
        }
        deliver(c, c.from, c.seq);
    }

    void deliver(Conn& c, unsigned from, std::uint64_t seq) {
        ++deliveries_;
        if (o_.external) {
            if (from != 0 || seq != c.expected[0] % externalSeqModulo)
                fail("client " + std::to_string(c.index) + ": frame out of order");
            ++c.expected[0];
            return;
        }
        if (from >= unsigned(o_.senders)) {
            fail("client " + std::to_string(c.index) + ": event from unknown client " +
                 std::to_string(from));
            return;
        }
        if (from == unsigned(c.index)) {
            fail("client " + std::to_string(c.index) + " received its own event " +
                 std::to_string(seq));
            return;
        }
        Sender& s = *senders_[from];
        std::uint64_t& expected = c.expected[from];
        if (seq != expected || seq >= s.sent) {
            fail("client " + std::to_string(c.index) + ": from client " + std::to_string(from) +
                 " expected event " + std::to_string(expected) + ", got " + std::to_string(seq));
            if (seq >= s.sent)
                return;
            expected = seq;
        }
        ++expected;
        if (!s.sentAt.empty() && seq < s.sentAt.size()) {
            const auto sentNs = s.sentAt[seq];
            const auto sentAt = start_ + Clock::duration(sentNs);
            if (sentAt >= measuredFrom_ && sentAt < measuredUntil_) {
                latenciesNs_.push_back(readNs_ - sentNs);
                if (s.firstReadAt[seq] < 0)
                    s.firstReadAt[seq] = readNs_;
                s.lastReadAt[seq] = readNs_;
            }
        }
        // Count the arrival; the window moves on once an event reached everyone.
        auto& slot = s.arrivals[seq % s.arrivals.size()];
        if (++slot < receiversPerEvent_)
            return;
        bool moved = false;
        while (s.completed < s.sent &&
               s.arrivals[s.completed % s.arrivals.size()] >= receiversPerEvent_) {
            s.arrivals[s.completed % s.arrivals.size()] = 0;
            ++s.completed;
            moved = true;
        }
        if (moved) {
            lastCompletion_ = Clock::now();
            schedulePump(s);
        }
    }

    // ---- results --------------------------------------------------------

    void latencyMetrics() {
        if (latenciesNs_.empty()) {
            fail("no latency samples");
            return;
        }
        std::sort(latenciesNs_.begin(), latenciesNs_.end());
        auto at = [&](double q) {
            const std::size_t i =
                std::min(latenciesNs_.size() - 1, std::size_t(q * double(latenciesNs_.size())));
            return double(latenciesNs_[i]) / 1e6;
        };
        metric("p50_ms", at(0.50));
        metric("p99_ms", at(0.99));
        metric("max_ms", double(latenciesNs_.back()) / 1e6);
        // Within one broadcast: how soon the first recipient has it, and how
        // long after it the last one does (one send per recipient).
        std::vector<std::int64_t> first, spread;
        for (const auto& s : senders_)
            for (std::size_t seq = 0; seq < s->firstReadAt.size(); ++seq)
                if (s->firstReadAt[seq] >= 0) {
                    first.push_back(s->firstReadAt[seq] - s->sentAt[seq]);
                    spread.push_back(s->lastReadAt[seq] - s->firstReadAt[seq]);
                }
        if (first.empty())
            return;
        std::sort(first.begin(), first.end());
        std::sort(spread.begin(), spread.end());
        const auto quantile = [](const std::vector<std::int64_t>& sorted, double q) {
            return double(sorted[std::min(sorted.size() - 1,
                                          std::size_t(q * double(sorted.size())))]) /
                   1e6;
        };
        metric("first_p50_ms", quantile(first, 0.50));
        metric("spread_p50_ms", quantile(spread, 0.50));
        metric("spread_p99_ms", quantile(spread, 0.99));
    }

    void metric(const std::string& name, double value, bool headline = true) {
        metrics_.push_back({name, value, headline});
    }

    void fail(const std::string& what) {
        if (errors_.size() < 5)
            errors_.push_back(what);
        ++errorCount_;
    }

    static std::string jsonString(const std::string& s) {
        std::string out = "\"";
        for (char ch : s) {
            if (ch == '"' || ch == '\\') {
                out += '\\';
                out += ch;
            } else if (static_cast<unsigned char>(ch) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", ch);
                out += esc;
            } else {
                out += ch;
            }
        }
        return out + "\"";
    }

    void report() {
        std::string json = "{\"scenario\":" + jsonString(o_.scenario) +
                           ",\"server\":" + jsonString(o_.server) +
                           ",\"ok\":" + (errorCount_ ? "false" : "true") +
                           ",\"clients\":" + std::to_string(o_.clients) +
                           ",\"senders\":" + std::to_string(o_.senders) +
                           ",\"window\":" + std::to_string(o_.window) +
                           ",\"data_bytes\":" + std::to_string(o_.dataSize) +
                           ",\"deflate_negotiated\":" + std::to_string(negotiatedDeflate_) +
                           ",\"deliveries\":" + std::to_string(deliveries_);
        if (o_.tls)
            json += ",\"tls\":{\"version\":" + jsonString(tlsVersion_) +
                    ",\"suite\":" + jsonString(tlsSuite_) + ",\"group\":" + jsonString(tlsGroup_) +
                    ",\"alpn\":" + jsonString(tlsAlpn_) +
                    ",\"verified\":" + (o_.tlsNoVerify ? "false" : "true") + "}";
        json += ",\"metrics\":{";
        bool first = true;
        std::string human;
        for (const auto& m : metrics_) {
            char value[64];
            std::snprintf(value, sizeof value, "%.6g", m.value);
            json += (first ? "" : ",") + jsonString(m.name) + ":" + value;
            first = false;
            if (m.headline)
                human += " " + m.name + "=" + value;
        }
        char cpu[320];
        std::snprintf(cpu, sizeof cpu,
                      "},\"cpu\":{\"server\":%.1f,\"loadgen\":%.1f,\"server_core\":%d,"
                      "\"server_core_busy\":%.1f,\"loadgen_core\":%d,\"loadgen_core_busy\":%.1f,"
                      "\"server_system\":%.1f,\"loadgen_system\":%.1f},",
                      cpuServer_, cpuLoadgen_, serverCore_, coreServer_, selfCore_, coreLoadgen_,
                      sysServer_, sysLoadgen_);
        json += cpu;
        json += "\"errors\":[";
        for (std::size_t i = 0; i < errors_.size(); ++i)
            json += (i ? "," : "") + jsonString(errors_[i]);
        json += "],\"error_count\":" + std::to_string(errorCount_) + "}";
        std::fprintf(stderr,
                     "%s/%s:%s | cpu: server %.0f%% (%.0f%% in kernel; its core %.0f%% busy), "
                     "loadgen %.0f%% (%.0f%% in kernel; its core %.0f%% busy)%s\n",
                     o_.scenario.c_str(), o_.server.c_str(), human.c_str(), cpuServer_, sysServer_,
                     coreServer_, cpuLoadgen_, sysLoadgen_, coreLoadgen_,
                     errorCount_ ? " FAILED" : "");
        if (o_.tls)
            std::fprintf(stderr, "  tls: %s %s %s, ALPN %s, certificate %s\n", tlsVersion_.c_str(),
                         tlsSuite_.c_str(), tlsGroup_.c_str(),
                         tlsAlpn_.empty() ? "none" : tlsAlpn_.c_str(),
                         o_.tlsNoVerify ? "not checked" : "verified");
        for (const auto& e : errors_) std::fprintf(stderr, "  error: %s\n", e.c_str());
        std::printf("%s\n", json.c_str());
        std::fflush(stdout);
    }

    struct Metric {
        std::string name;
        double value;
        bool headline;
    };

    struct SslCtxFree {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };

    Options o_;
    std::unique_ptr<SSL_CTX, SslCtxFree> tlsContext_;  // before the connections, freed after them
    bench::MessageLayout layout_;
    asio::io_context io_{1};
    asio::posix::stream_descriptor epoll_{io_, epoll_create1(EPOLL_CLOEXEC)};
    bool epollArmed_ = false;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Sender>> senders_;
    std::vector<Conn*> revisits_;  // TLS: OpenSSL holds more of them than a turn took
    std::vector<std::uint8_t> readBuffer_;
    std::uint8_t inflated_[64 * 1024];
    std::string scratch_;
    std::vector<std::uint8_t> compressed_;
    std::mt19937_64 rng_;
    std::uint32_t receiversPerEvent_ = 0;

    Clock::time_point start_, paceStart_;
    // Latency counts the events sent in this span.
    Clock::time_point measuredFrom_ = Clock::time_point::max();
    Clock::time_point measuredUntil_ = Clock::time_point::max();
    Clock::time_point lastCompletion_;
    std::int64_t readNs_ = 0;
    bool running_ = false;
    int nextToOpen_ = 0;
    int openPending_ = 0;
    int negotiatedDeflate_ = 0;
    // TLS: what the first client agreed on, and the records read (one per SSL_read).
    std::string tlsVersion_, tlsSuite_, tlsAlpn_, tlsGroup_;
    std::uint64_t tlsReads_ = 0, tlsBytesRead_ = 0;
    std::uint64_t deliveries_ = 0;
    std::vector<std::int64_t> latenciesNs_;
    std::vector<Metric> metrics_;
    // Shares of one core over the measured span: what the two processes used,
    // and how busy their cores were with everything (other work included).
    double cpuServer_ = -1, cpuLoadgen_ = -1, coreServer_ = -1, coreLoadgen_ = -1;
    double sysServer_ = -1, sysLoadgen_ = -1;  // the kernel's part of cpuServer_, cpuLoadgen_
    int serverCore_ = -1, selfCore_ = pinnedCore(0);
    std::vector<std::string> errors_;
    std::uint64_t errorCount_ = 0;
};

void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        raiseFileLimit();
        Loadgen loadgen(parseOptions(argc, argv));
        return loadgen.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "loadgen: %s\n", e.what());
        return 2;
    }
}
