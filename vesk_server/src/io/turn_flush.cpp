#include "io/turn_flush.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "io/corked_socket.hpp"
#include "io/send_ring.hpp"

namespace vesk::detail {
namespace {

// TLS sends are submitted in batches this large at most.
constexpr std::size_t secureSendsPerSubmission = 16;

}  // namespace

TurnFlush::TurnFlush(WriteShare& share) : share_(share) {}

TurnFlush::~TurnFlush() = default;

void TurnFlush::run() {
    const auto sockets = share_.takeDue();
    share_.stagedRun.begin();
    writeTogether(sockets);
    // Whatever the first writes left (or did not take) goes out as ever.
    for (CorkedSocket* socket : sockets) socket->flush();
    share_.stagedRun.end();
    // After the writes: what a reader could take has left the queues.
    shedIfOver();
}

// Each socket's first write of the turn, when its whole queue fits in one
// buffer, goes out in one submission with the others'. A broadcast's frames
// are staged once and every recipient's send points at them.
void TurnFlush::writeTogether(const std::vector<CorkedSocket*>& sockets) {
    if (sockets.size() < 2 || ringRefused_)
        return;
    if (!ring_ && !(ring_ = SendRing::open(share_.scratch.staging))) {
        ringRefused_ = true;
        return;
    }
    std::array<CorkedSocket*, SendRing::entries> submitted;
    std::array<std::size_t, SendRing::entries> written;
    std::size_t count = 0;
    const auto submit = [&] {
        const bool usable = ring_->submit(written);
        for (std::size_t i = 0; i < count; ++i)
            if (written[i] > 0)
                submitted[i]->consume(written[i]);
        count = 0;
        return usable;
    };
    bool usable = true;
    std::size_t sealedInBatch = 0;
    for (CorkedSocket* socket : sockets) {
        if (!socket->canWriteNow() || !socket->seal())
            continue;  // a TLS failure is met by the socket's own flush
        // Larger than the room left and than what is staged already: it
        // cannot be one buffer.
        if (!socket->fitsOneBuffer(std::max(ring_->stage().size(), share_.stagedRun.bytes())))
            continue;
        std::array<asio::const_buffer, 2> buffers;
        if (socket->gather(buffers, ring_->stage()) != 1)
            continue;
        submitted[ring_->add(socket->tcp().native_handle(), buffers[0])] = socket;
        ++count;
        // Sealing takes time per recipient: the first ones' records leave
        // while the rest are sealed, rather than all at the end.
        sealedInBatch += socket->isSecure();
        if (ring_->full() || sealedInBatch >= secureSendsPerSubmission) {
            sealedInBatch = 0;
            usable = submit();
            // The next submission stages from the start of the arena again.
            share_.stagedRun.forget();
            if (!usable)
                break;
        }
    }
    if (!usable || !submit()) {
        // Closing the ring drops whatever it did not submit; the sockets'
        // own writes take it from here, now and for good.
        ringRefused_ = true;
        ring_.reset();
    }
}

// Over the budget, one connection at a time is let go, the one that holds
// the most among those that may go: an open one with something waiting
// behind the frame on the wire is closed with 1008 (it keeps that frame
// until its close goes out); one that is closing already, and still holds
// too much, is dropped at once. A reader with nothing waiting behind the
// frame on the wire, however large that frame, is never cut.
void TurnFlush::shedIfOver() {
    const SendBudget& budget = share_.budget;
    // Each connection is let go of at most twice (closed, then dropped); the
    // bound keeps a connection that cannot be let go from holding the loop.
    for (std::size_t round = 0, rounds = 2 * share_.queued().size();
         budget.isOver() && round < rounds; ++round) {
        CorkedSocket* furthest = nullptr;
        for (CorkedSocket* socket : share_.queued()) {
            if (!socket->isClosing() && socket->waitingBytes() == 0)
                continue;
            if (!furthest || socket->backlogBytes() > furthest->backlogBytes())
                furthest = socket;
        }
        if (!furthest)
            return;
        furthest->letGo();
    }
}

}  // namespace vesk::detail
