/*
 * Runs the client side of a WebSocket over blocking TCP. A descriptor from connectTo must pass
 * openWebSocket before frames move on it; maskedFrame then builds the bytes that writeAll sends,
 * and a FrameStream takes over the receiving side. Connecting, opening and writing report failure
 * by throwing std::runtime_error, while FrameStream returns false. The caller owns the descriptor
 * and closes it.
 */
#pragma once
// What the probes (stall_probe, memory_probe) share: blocking sockets to the
// relay on loopback, the opening handshake, client frames, and reading the
// relay's frames without keeping their payloads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// The steady clock has an arbitrary zero, so a value means something only when subtracted from
// another reading; in exchange, wall clock changes cannot distort a measured delay.
inline double nowSeconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// sendBuffer, receiveBuffer: the socket's buffers, when not 0 (a device that
// stalls keeps little in the kernel).
inline int connectTo(int port, int sendBuffer = 0, int receiveBuffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Both buffer sizes are set before connect because TCP settles its window scaling in the
    // opening packets.
    if (sendBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    const int one = 1;
    // Without this, a small frame could wait in the kernel for the acknowledgement of earlier
    // data, and that wait would show up in the measured delays.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{30, 0};  // nothing here waits longer for a byte
    // When the limit passes, recv fails: openWebSocket throws, and FrameStream reports it just
    // like a closed connection.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

inline void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; otherwise SIGPIPE would end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("write failed");
        data += n;
        size -= std::size_t(n);
    }
}

// The opening handshake; extensions: the offer, or empty for none. The
// answer is read byte by byte, so that nothing after it is taken.
inline void openWebSocket(int fd, const std::string& extensions) {
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!extensions.empty())
        request += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
    request += "\r\n";
    writeAll(fd, request.data(), request.size());
    std::string answer;
    char c;
    // The length test comes first because size() - 4 would wrap around on a shorter answer.
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        if (::recv(fd, &c, 1, 0) != 1)
            throw std::runtime_error("no answer to the opening request");
        answer.push_back(c);
    }
    // Only the version and status code are compared, so the reason phrase may vary. A refusal
    // carries the whole status line into the exception.
    if (answer.compare(0, 12, "HTTP/1.1 101") != 0)
        throw std::runtime_error("opening refused: " + answer.substr(0, answer.find('\r')));
}

// The caller supplies the whole first byte: 0x81 is a final text frame, 0xC1 the same with the
// compression bit set. The length takes the shortest form: up to 125 in one byte, up to 65535 in
// two more, beyond that in eight more. A payload of 300 bytes gives 0xFE 0x01 0x2C.
inline std::string maskedFrame(std::uint8_t first, std::string_view payload) {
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
    // The protocol requires masking from client to server. The payload is copied first and masked
    // in place, the four key bytes repeating; the receiver undoes it with the same XOR.
    for (std::size_t i = 0; i < size; ++i) frame[at + i] = char(frame[at + i] ^ key[i & 3]);
    return frame;
}

// Makes a permessage-deflate payload. Each call starts a new stream, so the result refers to no
// earlier message and can be sent repeatedly.
inline std::string deflated(std::string_view text) {
    z_stream z{};
    // Negative window bits select raw deflate without the zlib header, here with the full 32 KiB
    // window.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(text.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    // A sync flush ends with the bytes 00 00 FF FF, which the extension requires the sender to
    // leave off.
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
        // Length on the wire, so for a compressed frame it is the compressed size.
        std::uint64_t size = 0;
        // At most 256 bytes; in a short payload head and tail overlap.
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
            // Bytes already buffered are used up before the next recv. They may belong to several
            // frames, so at_ moves only past this frame's share.
            if (at_ == end_ && !fill())
                return false;
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, end_ - at_));
            const std::uint64_t offset = size - left;
            if (offset < 256)
                frame.head.append(buffer_.data() + at_,
                                  std::min<std::size_t>(n, std::size_t(256 - offset)));
            // True once this chunk reaches into the last 64 bytes. With 1000 bytes arriving as 950
            // and 50, the first chunk skips 936 and gives 14, the second gives all 50.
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
    // Overwrites the buffer from its start, so it may be called only when at_ == end_.
    bool fill() {
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0)
            return false;
        at_ = 0;
        end_ = std::size_t(n);
        return true;
    }
    // A frame header can be split across two receives; this gathers it piece by piece.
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
    // The unread bytes are those from at_ up to, not including, end_.
    std::size_t at_ = 0, end_ = 0;
};

// Works on its own copy, so the caller's order stays as it was. p is a fraction from 0 to 1.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // With 200 values, 0.5 picks index 100 and 0.99 index 198; 1.0 would give 200 and is held to
    // 199, the maximum.
    const std::size_t index = std::min(values.size() - 1, std::size_t(p * double(values.size())));
    return values[index];
}

// The resident memory of process pid in KiB (0 once it is gone).
inline long residentKiB(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* status = std::fopen(path, "r");
    if (!status)
        return 0;
    char line[256];
    // Stays 0 when the status has no VmRSS line.
    long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

}  // namespace bench
