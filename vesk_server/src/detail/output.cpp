#include "detail/output.hpp"

#include <cstdio>
#include <string>

namespace vesk {
namespace {

constexpr std::size_t logBufferBytes = 64u << 10;

// Lines of the default sink wait here until the loop has finished what it
// is doing, then go out in one write: a relay logs every event it passes on.
// They belong to the thread that logs them, as devLog is called with no
// handle on a loop.
struct PendingLines {
    std::string text;
    bool flushScheduled = false;
    std::function<void(std::function<void()>)> scheduleOnLoop;
};
thread_local PendingLines pending;

void writePending() {
    pending.flushScheduled = false;
    if (pending.text.empty())
        return;
    std::fwrite(pending.text.data(), 1, pending.text.size(), stderr);
    std::fflush(stderr);
    // A huge line (a large relayed value) leaves no huge buffer behind.
    if (pending.text.capacity() > logBufferBytes)
        std::string().swap(pending.text);
    else
        pending.text.clear();
}

void writeToStandardError(std::string_view message) {
    pending.text.append(message).push_back('\n');
    if (!pending.scheduleOnLoop || pending.text.size() >= logBufferBytes)
        return writePending();
    if (!pending.flushScheduled) {
        pending.flushScheduled = true;
        pending.scheduleOnLoop(writePending);
    }
}

DevLogSink& currentSink() {
    static DevLogSink sink = writeToStandardError;
    return sink;
}

}  // namespace

void devLog(std::string_view message) {
    currentSink()(message);
}

void setDevLogSink(DevLogSink sink) {
    currentSink() = sink ? std::move(sink) : DevLogSink(writeToStandardError);
}

void flushDevLog() {
    writePending();
}

std::string clientLogName(std::string_view clientId) {
    std::string name = "Client(";
    name.append(clientId).push_back(')');
    return name;
}

namespace detail {

void collectDevLogOnThisLoop(std::function<void(std::function<void()>)> schedule) {
    pending.scheduleOnLoop = std::move(schedule);
}

void printError(std::string_view description) {
    // One write per line, so that lines from one process never interleave.
    std::string line = "Error: ";
    line.append(description).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace detail
}  // namespace vesk
