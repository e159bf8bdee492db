#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "memory/growing_buffer.hpp"
#include "net.hpp"

struct ssl_st;  // OpenSSL's SSL, kept out of the headers

namespace vesk::detail {

struct TlsContext;

// One connection's TLS over its TCP socket, all of it OpenSSL's: the
// handshake, every record in both directions, alerts, key updates,
// renegotiation refused, close_notify. OpenSSL reads the non-blocking socket
// through a BIO of ours that takes no more than one read's allowance, in
// bytes and in records, so a device whose records bring no data (key
// updates, empty records, alerts) holds the loop no longer than one that
// sends events. Whatever OpenSSL
// writes (handshake flights, records, answers, alerts) goes into sealed
// bytes, which the connection's own write path sends like any other queued
// bytes: a turn's records for every recipient then go out in one
// submission, as plain frames do, and count in the backlog and the budget.
class TlsStream {
public:
    // input: the loop's buffer that reads of the socket land in.
    TlsStream(const TlsContext& context, std::span<char> input);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // The handshake, one step as far as the socket's input allows; its
    // flights wait in sealed() (wantRead says so once they are sent).
    enum class Step { done, wantRead, failed };
    Step handshake(Socket& socket);
    // Why the handshake failed, for the log.
    const std::string& failure() const noexcept { return failure_; }

    // Plaintext into buffer, from as many records as have arrived and fit:
    // would_block when none is there now, eof when the peer has closed (with
    // or without its close_notify), connection_reset when TLS has failed
    // (OpenSSL's alert then waits in sealed()).
    std::size_t readSome(Socket& socket, std::span<char> buffer, boost::system::error_code& ec);
    // True when the last read stopped before the socket ran dry (its
    // allowance or its records spent, input taken off the socket and not
    // read yet): the socket may never turn readable for what is left, so it
    // is read again without waiting.
    bool hasBufferedInput() const noexcept { return readAgain_; }

    // Encrypts plaintext, whole, into records at the end of sealed().
    // False when TLS has failed: nothing more can be sent but what is sealed.
    bool seal(std::string_view plaintext) noexcept;
    bool failed() const noexcept { return failed_; }
    // Appends close_notify to sealed(); the connection is then shut down in
    // OpenSSL's sense, and its session stays resumable.
    void closeNotify() noexcept;

    // What is sealed and not sent yet, in order.
    std::string_view sealed() const noexcept { return sealed_.view().substr(sentOffset_); }
    // What was sealed since the last call and is not sent yet, for the
    // connection to count in its backlog; and what of sealed() it has counted.
    std::size_t takeUncounted() noexcept { return std::exchange(uncounted_, 0); }
    std::size_t countedBytes() const noexcept { return sealed().size() - uncounted_; }
    // bytes of sealed() have been sent.
    void sent(std::size_t bytes) noexcept;
    // Nothing more is to be sealed for now: an idle connection keeps no
    // room for sealed bytes.
    void idle() noexcept;

private:
    friend struct SocketSource;

    // Runs one OpenSSL call with socket as its input, at most allowance bytes.
    template <class Call>
    int reading(Socket& socket, std::size_t allowance, Call call);

    ssl_st* ssl_;
    // While OpenSSL reads: its socket, what it may still take, the records
    // it has read, what the socket said, and what was read into the input
    // buffer and not handed to OpenSSL yet.
    Socket* source_ = nullptr;
    std::size_t allowance_ = 0;
    unsigned recordsRead_ = 0;
    bool drained_ = false;  // the socket had nothing more (or less than asked)
    std::span<char> input_;
    std::size_t inputAt_ = 0;
    std::size_t inputEnd_ = 0;
    // What a read took off the socket and did not hand to OpenSSL; the next
    // one hands it over first.
    std::string carry_;
    std::size_t carryAt_ = 0;
    bool ended_ = false;  // the socket's stream has ended, or failed
    bool readAgain_ = false;
    bool failed_ = false;  // TLS has failed: nothing more is read or sealed
    GrowingBuffer sealed_;
    std::size_t sentOffset_ = 0;
    std::size_t uncounted_ = 0;  // the end of sealed() not yet taken to be counted
    std::string failure_;
};

}  // namespace vesk::detail
