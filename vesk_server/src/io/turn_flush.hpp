#pragma once

#include <memory>
#include <vector>

#include "io/write_share.hpp"

namespace vesk::detail {

class CorkedSocket;
class SendRing;

// The end of a loop's turn for its sockets, once the turn's input is
// handled: each due socket's first write in one submission (SendRing), then
// each socket's own writes, then the send budget held. The loop runs it of
// its own accord, so each socket hears of it as a call, and its connection
// of what came of it through CorkedSocket::Owner.
class TurnFlush {
public:
    explicit TurnFlush(WriteShare& share);
    ~TurnFlush();

    void run();

private:
    void writeTogether(const std::vector<CorkedSocket*>& sockets);
    void shedIfOver();

    WriteShare& share_;
    std::unique_ptr<SendRing> ring_;  // made when a turn first has several sockets to write
    bool ringRefused_ = false;        // the system gives none: every write goes alone
};

}  // namespace vesk::detail
