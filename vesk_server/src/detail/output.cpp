#include "detail/output.hpp"

#include <cstdio>
#include <string>

namespace vesk {
namespace {

void writeToStandardError(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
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
