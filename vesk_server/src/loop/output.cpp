#include "loop/output.hpp"

#include <cstdio>
#include <string>

#include "loop/loop_context.hpp"

namespace vesk {
namespace {

// Lines logged on a relay's loop wait in its batch until the loop has
// finished what it is doing, then go out in one write: a relay logs every
// event it passes on.
void writeToStandardError(std::string_view message) {
    if (detail::LoopContext* loop = detail::LoopContext::collectingDevLogHere())
        return loop->addLogLine(message);
    std::string line(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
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
    detail::LoopContext::writeCollectedDevLog();
}

std::string clientLogName(std::string_view clientId) {
    std::string name = "Client(";
    name.append(clientId).push_back(')');
    return name;
}

namespace detail {

void printError(std::string_view description) {
    // One write per line, so that lines from one process never interleave.
    std::string line = "Error: ";
    line.append(description).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace detail
}  // namespace vesk
