/*
 * Batches non-blocking sends through a Linux io_uring, driven by raw system calls and shared
 * memory. A caller stages bytes in stage(), registers each send with add(), then lets submit()
 * hand them all over and collect the results. count_ and staged_ describe the open batch and
 * submit() resets both, so buffers must stay put until it returns. On other platforms open()
 * yields null and the remaining members are stubs.
 */
#include "io/send_ring.hpp"

#ifdef __linux__
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vesk::detail {

#ifdef __linux__

std::unique_ptr<SendRing> SendRing::open(std::span<char> arena) {
    std::unique_ptr<SendRing> ring(new SendRing());
    io_uring_params params{};
    ring->fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &params));
    // NODROP means the kernel keeps completions that find the queue full instead of losing them.
    // Returning early is enough here, since the destructor releases whatever was acquired so far.
    if (ring->fd_ < 0 || !(params.features & IORING_FEAT_NODROP))
        return nullptr;
    ring->sqBytes_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    ring->cqBytes_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    const bool single = params.features & IORING_FEAT_SINGLE_MMAP;
    // One mapping then serves both rings, so it must cover the larger; the destructor compares the
    // pointers to avoid unmapping it twice.
    if (single)
        ring->sqBytes_ = ring->cqBytes_ = std::max(ring->sqBytes_, ring->cqBytes_);
    ring->sqRing_ = ring->map(ring->sqBytes_, IORING_OFF_SQ_RING);
    ring->cqRing_ = single ? ring->sqRing_ : ring->map(ring->cqBytes_, IORING_OFF_CQ_RING);
    ring->sqesBytes_ = params.sq_entries * sizeof(io_uring_sqe);
    ring->sqes_ = ring->map(ring->sqesBytes_, IORING_OFF_SQES);
    if (!ring->sqRing_ || !ring->cqRing_ || !ring->sqes_)
        return nullptr;
    auto* sq = static_cast<char*>(ring->sqRing_);
    auto* cq = static_cast<char*>(ring->cqRing_);
    ring->sqTail_ = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
    ring->sqMask_ = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
    ring->sqArray_ = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
    ring->cqHead_ = reinterpret_cast<unsigned*>(cq + params.cq_off.head);
    ring->cqTail_ = reinterpret_cast<unsigned*>(cq + params.cq_off.tail);
    ring->cqMask_ = *reinterpret_cast<unsigned*>(cq + params.cq_off.ring_mask);
    ring->cqes_ = cq + params.cq_off.cqes;
    ring->arena_ = arena;
    return ring;
}

SendRing::~SendRing() {
    if (sqes_)
        munmap(sqes_, sqesBytes_);
    if (cqRing_ && cqRing_ != sqRing_)
        munmap(cqRing_, cqBytes_);
    if (sqRing_)
        munmap(sqRing_, sqBytes_);
    if (fd_ >= 0)
        close(fd_);
}

void* SendRing::map(std::size_t bytes, long offset) const {
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, offset);
    return at == MAP_FAILED ? nullptr : at;
}

bool SendRing::full() const noexcept {
    return count_ == entries || arena_.size() - staged_ < minStageBytes;
}

std::span<char> SendRing::stage() noexcept {
    return arena_.subspan(staged_);
}

unsigned SendRing::add(int fd, asio::const_buffer buffer) {
    // Only bytes newly staged at the current position use up the arena. A buffer by reference, or
    // one staged earlier for another socket, leaves staged_ alone, so many sends can share it.
    if (buffer.data() == arena_.data() + staged_)
        staged_ += buffer.size();
    // The shared tail stays put until submit, so the slot is counted from it. Indexes run on and
    // are masked: with mask 255, tail 256 and count_ 2 give slot 2.
    const unsigned tail = *sqTail_ + count_;
    io_uring_sqe& sqe = static_cast<io_uring_sqe*>(sqes_)[tail & sqMask_];
    sqe = {};
    sqe.opcode = IORING_OP_SEND;
    sqe.fd = fd;
    sqe.addr = reinterpret_cast<std::uintptr_t>(buffer.data());
    sqe.len = static_cast<unsigned>(buffer.size());
    // Never waits for room: a full socket answers EAGAIN at once.
    sqe.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    sqe.user_data = count_;
    sqArray_[tail & sqMask_] = tail & sqMask_;
    return count_++;
}

bool SendRing::submit(std::span<std::size_t, entries> written) {
    if (count_ == 0)
        return true;
    std::fill_n(written.begin(), count_, 0);
    // Release order makes the filled entries visible to the kernel before the tail that announces
    // them.
    std::atomic_ref<unsigned>(*sqTail_).store(*sqTail_ + count_, std::memory_order_release);
    // Asks to wait for count_ completions, which is what lets the arena be reused afterwards.
    const long submitted =
        syscall(__NR_io_uring_enter, fd_, count_, count_, IORING_ENTER_GETEVENTS, nullptr, 0);
    unsigned head = *cqHead_;
    const unsigned tail = std::atomic_ref<unsigned>(*cqTail_).load(std::memory_order_acquire);
    bool usable = submitted == count_;
    for (; head != tail; ++head) {
        const io_uring_cqe& cqe = static_cast<const io_uring_cqe*>(cqes_)[head & cqMask_];
        // A kernel without sends on the ring says so here.
        if (cqe.res == -EINVAL)
            usable = false;
        // Completions may arrive in any order, so user_data says whose result this is; errors and
        // zero leave the 0 filled in above.
        if (cqe.res > 0 && cqe.user_data < count_)
            written[cqe.user_data] = static_cast<std::size_t>(cqe.res);
    }
    std::atomic_ref<unsigned>(*cqHead_).store(head, std::memory_order_release);
    count_ = 0;
    staged_ = 0;
    return usable;
}

#else

// Elsewhere every write goes the socket's own way.
std::unique_ptr<SendRing> SendRing::open(std::span<char>) {
    return nullptr;
}
SendRing::~SendRing() = default;
bool SendRing::full() const noexcept {
    return true;
}
std::span<char> SendRing::stage() noexcept {
    return {};
}
unsigned SendRing::add(int, asio::const_buffer) {
    return 0;
}
bool SendRing::submit(std::span<std::size_t, entries>) {
    return false;
}
void* SendRing::map(std::size_t, long) const {
    return nullptr;
}

#endif

}  // namespace vesk::detail
