/*
 * Opens many loopback WebSocket connections and speaks just enough of the protocol on raw sockets
 * to exchange text messages. The constructor connects and sends every upgrade request, then
 * collects the answers in a second pass; from then on a member's index finds its descriptor. All
 * reading and writing goes through two helpers that turn partial transfers into whole ones. A
 * dropped member keeps its slot, marked with -1.
 */
#include "support/crowd.hpp"

#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ws_peer.hpp"

namespace marlinth::test {
namespace {

// False means that the peer closed, the read failed or the receive timeout ran out. The timeout
// applies to each recv, not to the whole read. A size of 0 succeeds without touching the socket,
// as an empty message needs.
bool readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error, where SIGPIPE would
        // end the test process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("crowd: send failed");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Crowd::Crowd(unsigned short port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{5, 0};
    const std::string request = upgradeRequest();
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            throw std::runtime_error("crowd: socket: " + std::string(std::strerror(errno)));
        sockets_.push_back(fd);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("crowd: connect: " + std::string(std::strerror(errno)));
        writeAll(fd, request);
    }
    // Read the answers after all requests are out, so the server upgrades them together.
    for (const int fd : sockets_) {
        std::string answer;
        char c;
        // One byte at a time, so that a frame sent right behind the blank line stays in the socket
        // for receive().
        while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
            if (!readExactly(fd, &c, 1))
                throw std::runtime_error("crowd: no upgrade answer");
            answer.push_back(c);
        }
        if (answer.rfind("HTTP/1.1 101", 0) != 0)
            throw std::runtime_error("crowd: upgrade refused: " + answer);
    }
}

Crowd::~Crowd() {
    for (const int fd : sockets_)
        if (fd >= 0)
            ::close(fd);
}

std::optional<std::string> Crowd::receive(int index) {
    const int fd = sockets_.at(index);
    unsigned char head[2];
    if (!readExactly(fd, reinterpret_cast<char*>(head), 2) || (head[0] & 0x0f) != 1)
        return std::nullopt;
    std::uint64_t size = head[1] & 0x7f;
    if (size >= 126) {
        unsigned char extended[8];
        const int bytes = size == 126 ? 2 : 8;
        if (!readExactly(fd, reinterpret_cast<char*>(extended), bytes))
            return std::nullopt;
        size = 0;
        // Big-endian: after a 126, the bytes 0x02 0x00 give 2, then 2 * 256 + 0 = 512.
        for (int i = 0; i < bytes; ++i) size = (size << 8) | extended[i];
    }
    std::string payload(size, '\0');
    if (!readExactly(fd, payload.data(), payload.size()))
        return std::nullopt;
    return payload;
}

void Crowd::send(int index, const std::string& text) {
    writeAll(sockets_.at(index), clientFrame(1, text));
}

void Crowd::send(int index, const std::vector<std::string>& texts) {
    std::string frames;
    for (const auto& text : texts) frames += clientFrame(1, text);
    writeAll(sockets_.at(index), frames);
}

void Crowd::drop(int index) {
    ::close(sockets_.at(index));
    // Keeps the other indexes valid and stops the destructor from closing a descriptor number the
    // system may have given out again.
    sockets_.at(index) = -1;
}

}  // namespace marlinth::test
