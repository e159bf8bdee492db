#include "support/output_capture.hpp"

#include <sstream>

#include <unistd.h>

namespace marlinth::test {

OutputCapture::OutputCapture() : file_(std::tmpfile()), savedOutput_(-1) {
    std::fflush(stdout);
    savedOutput_ = dup(1);
    dup2(fileno(file_), 1);
}

OutputCapture::~OutputCapture() {
    const std::string text = captured();
    dup2(savedOutput_, 1);
    close(savedOutput_);
    std::fclose(file_);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Error: ", 0) != 0)
            std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string OutputCapture::captured() {
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    for (off_t offset = 0;;) {
        const ssize_t n = pread(fileno(file_), chunk, sizeof chunk, offset);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

std::vector<std::string> OutputCapture::errorLines() {
    std::vector<std::string> result;
    std::istringstream lines(captured());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Error: ", 0) == 0)
            result.push_back(line);
    return result;
}

}  // namespace marlinth::test
