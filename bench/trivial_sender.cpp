// trivial_sender: the fastest "relay" there can be. It accepts WebSocket
// clients and writes the same pre-built frames to each of them as fast as the
// kernel takes them, reading nothing after the handshake. What loadgen
// receives from it is loadgen's own ceiling. With --tls it serves TLS
// (Asio over OpenSSL: one full 16 KiB record per write), loadgen's ceiling
// over TLS.
//
//   trivial_sender [--port N] [--clients N] [--seconds S] [--tls CERT KEY]
//
// Exits when all its clients have come and gone, or after S seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "bench_wire.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Sequence numbers run from 0 to 1023 and then start again at 0.
constexpr std::uint64_t framesInBuffer = 1024;  // loadgen's ceiling scenario expects this cycle

std::vector<std::uint8_t> buildFrames() {
    const auto layout = bench::MessageLayout::make("ORDER", 256);
    std::vector<std::uint8_t> frames;
    for (std::uint64_t seq = 0; seq < framesInBuffer; ++seq) {
        const std::string text = layout.text(0, seq);
        // A final text frame. Server frames carry no mask, so the length byte has its high bit
        // clear and no key follows.
        frames.push_back(0x81);
        if (text.size() < 126) {
            frames.push_back(std::uint8_t(text.size()));
        } else {
            // Two length bytes, high one first: 256 bytes would be 126, 1, 0. There is no
            // eight-byte form, so texts must stay within 65535 bytes.
            frames.push_back(126);
            frames.push_back(std::uint8_t(text.size() >> 8));
            frames.push_back(std::uint8_t(text.size()));
        }
        frames.insert(frames.end(), text.begin(), text.end());
    }
    return frames;
}

// Stream: a tcp::socket, or an ssl::stream over one.
template <class Stream>
struct Client : std::enable_shared_from_this<Client<Stream>> {
    // A client lives as long as a pending handler holds its shared pointer. Once a handler returns
    // without starting another operation, the client is destroyed and its socket closes.
    Client(Stream s, const std::vector<std::uint8_t>& f, int& live)
        : socket(std::move(s)), frames(f), liveClients(live) {}

    Stream socket;
    // One buffer shared by all clients; main keeps it alive until after io.run returns.
    const std::vector<std::uint8_t>& frames;
    int& liveClients;
    std::string request;
    // A member rather than a local, because async_write needs the bytes until its handler runs.
    std::string response;
    // Where the next write begins, often in the middle of a frame.
    std::size_t offset = 0;

    void start() {
        // Matched by one gone() when the client fails or leaves, at whichever step that happens.
        ++liveClients;
        // Decided at compile time: a plain tcp::socket has no async_handshake, so the other branch
        // would not compile for it.
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            readRequest();
        } else {
            auto self = this->shared_from_this();
            socket.async_handshake(asio::ssl::stream_base::server,
                                   [self](boost::system::error_code ec) {
                                       if (ec)
                                           return self->gone();
                                       self->readRequest();
                                   });
        }
    }

    void readRequest() {
        auto self = this->shared_from_this();
        // Captured by the handler, which keeps the chunk in memory while the read is pending.
        auto chunk = std::make_shared<std::array<char, 2048>>();
        socket.async_read_some(asio::buffer(*chunk),
                               [self, chunk](boost::system::error_code ec, std::size_t n) {
                                   if (ec)
                                       return self->gone();
                                   self->request.append(chunk->data(), n);
                                   // Searches everything received so far, since the empty line
                                   // that ends the request may be split over two reads.
                                   const auto end = self->request.find("\r\n\r\n");
                                   if (end == std::string::npos) {
                                       // Bounds the memory a client can use without ever finishing
                                       // its request.
                                       if (self->request.size() > 16384)
                                           return self->gone();
                                       return self->readRequest();
                                   }
                                   // The extra 2 keeps the last header's line break, so answer
                                   // finds an end for the key even when it is the last header.
                                   self->answer(self->request.substr(0, end + 2));
                               });
    }

    void answer(const std::string& head) {
        std::string lowered = head;
        for (char& ch : lowered) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // Header names ignore case but the key does not. Lowering keeps the length, so a position
        // found here also fits head, from which the value is taken.
        const auto at = lowered.find("\r\nsec-websocket-key:");
        if (at == std::string::npos)
            return gone();
        // 20 is the length of the searched text, line break included.
        auto start = at + 20;
        auto stop = head.find("\r\n", start);
        while (start < stop && head[start] == ' ') ++start;
        while (stop > start && head[stop - 1] == ' ') --stop;
        response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            bench::acceptKey(std::string_view(head).substr(start, stop - start)) + "\r\n\r\n";
        auto self = this->shared_from_this();
        asio::async_write(socket, asio::buffer(response),
                          [self](boost::system::error_code ec, std::size_t) {
                              if (ec)
                                  return self->gone();
                              self->blast();
                          });
    }

    // Writes from where the last write stopped, round and round the buffer.
    void blast() {
        auto self = this->shared_from_this();
        // A single write may take only part of the buffer, and that is enough: the handler goes on
        // from there. The call returns at once, so the chain of writes does not deepen the stack.
        socket.async_write_some(asio::buffer(frames.data() + offset, frames.size() - offset),
                                [self](boost::system::error_code ec, std::size_t n) {
                                    if (ec)
                                        return self->gone();
                                    // A write that reaches the end brings offset back to 0, so the
                                    // next buffer is never empty. Continuing at the exact byte
                                    // keeps the frames intact on the wire.
                                    self->offset = (self->offset + n) % self->frames.size();
                                    self->blast();
                                });
    }

    // Only counts. The socket closes when the client is destroyed.
    void gone() { --liveClients; }
};

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = 3460;
    int expected = 100;
    int limitSeconds = 60;
    const char* certFile = nullptr;
    const char* keyFile = nullptr;
    // Arguments are taken in pairs; --tls has two values and steps once more.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--tls" && i + 2 < argc) {
            certFile = argv[i + 1];
            keyFile = argv[i + 2];
            ++i;
        } else if (flag == "--port")
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
        else if (flag == "--clients")
            expected = std::atoi(argv[i + 1]);
        else if (flag == "--seconds")
            limitSeconds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--port N] [--clients N] [--seconds S] [--tls CERT KEY]\n",
                         argv[0]);
            return 2;
        }
    }

    // One thread runs all handlers, which is why the counters and the clients need no locks.
    asio::io_context io{1};
    const auto frames = buildFrames();
    // Binds and listens at once, and throws if the port is taken.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    int accepted = 0;
    int live = 0;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    if (certFile) {
        // Leaves TLS 1.2 and newer.
        tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                        asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
        tls.use_certificate_chain_file(certFile);
        tls.use_private_key_file(keyFile, asio::ssl::context::pem);
    }

    // A std::function, so that the handler can call it by name for the next client. It captures
    // main's locals by reference, which works because handlers run only inside io.run.
    std::function<void()> acceptNext = [&] {
        acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            socket.set_option(tcp::no_delay(true));
            if (certFile)
                std::make_shared<Client<asio::ssl::stream<tcp::socket>>>(
                    asio::ssl::stream<tcp::socket>(std::move(socket), tls), frames, live)
                    ->start();
            else
                std::make_shared<Client<tcp::socket>>(std::move(socket), frames, live)->start();
            // After the expected number no further accept is started.
            if (++accepted < expected)
                acceptNext();
        });
    };
    acceptNext();

    // Checks a few times a second whether everyone has left, within the time limit.
    asio::steady_timer check(io);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    std::function<void()> watch = [&] {
        check.expires_after(std::chrono::milliseconds(100));
        check.async_wait([&](boost::system::error_code) {
            // live is also 0 before the first client arrives, so the accepted count must be
            // complete too.
            if ((accepted == expected && live == 0) ||
                std::chrono::steady_clock::now() > deadline) {
                // Makes io.run return even though accepts or writes may still be pending, as they
                // are when the time limit ends the run.
                io.stop();
                return;
            }
            watch();
        });
    };
    // The timer is always pending, so io.run keeps going until watch stops it.
    watch();
    std::fprintf(stderr, "trivial_sender: listening on 127.0.0.1:%u for %d clients%s\n", port,
                 expected, certFile ? " over TLS" : "");
    io.run();
    return 0;
}
