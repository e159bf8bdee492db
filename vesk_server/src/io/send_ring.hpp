#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "net.hpp"

namespace vesk::detail {

// A turn's first write to each of many sockets, submitted in one system call
// (io_uring): on loopback a send costs a few microseconds, about half of it
// entering and leaving the kernel, and a broadcast makes one per recipient.
// Every send is non-blocking and completes within the submitting call; what a
// socket did not take, or a send that failed, is left to the socket's own
// write, which meets the failure or waits for room as ever. The ring knows
// sockets by descriptor only: the caller learns what each send took from
// submit.
class SendRing {
public:
    static constexpr unsigned entries = 256;
    // Less room than this left for staging: submit first.
    static constexpr std::size_t minStageBytes = 4u << 10;
    // A ring, or null where the system gives none (not Linux; io_uring
    // refused, or too old to send). One submission's bytes are staged in
    // arena: the loop's staging buffer, free while the ring submits.
    static std::unique_ptr<SendRing> open(std::span<char> arena);
    ~SendRing();
    SendRing(const SendRing&) = delete;
    SendRing& operator=(const SendRing&) = delete;

    // No room for another socket's write: submit first.
    bool full() const noexcept;
    // Where the next write's bytes may be staged: the rest of the arena.
    std::span<char> stage() noexcept;
    // One send on descriptor fd, buffer staged in stage() or by reference.
    // Returns the send's place in this submission.
    unsigned add(int fd, asio::const_buffer buffer);
    // Submits what was added; written[place] is then what each send took (0
    // when it took nothing or failed). False when the ring cannot be used again.
    bool submit(std::span<std::size_t, entries> written);

private:
    SendRing() = default;
    void* map(std::size_t bytes, long offset) const;

    int fd_ = -1;
    void* sqRing_ = nullptr;
    void* cqRing_ = nullptr;
    void* sqes_ = nullptr;
    std::size_t sqBytes_ = 0, cqBytes_ = 0, sqesBytes_ = 0;
    unsigned* sqTail_ = nullptr;
    unsigned* sqArray_ = nullptr;
    unsigned* cqHead_ = nullptr;
    unsigned* cqTail_ = nullptr;
    unsigned sqMask_ = 0, cqMask_ = 0;
    void* cqes_ = nullptr;
    unsigned count_ = 0;
    std::size_t staged_ = 0;
    std::span<char> arena_;
};

}  // namespace vesk::detail
