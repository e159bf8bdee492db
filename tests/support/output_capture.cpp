/*
 * Redirects descriptor 1 into a uniquely named temporary file and reads that file back through a
 * separate stream. Construction saves the real descriptor; destruction restores it, deletes the
 * file and replays the lines that do not start with "Error: ". Reading and switching both flush
 * stdout first, because its buffer sits above the descriptor.
 */
#include "support/output_capture.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace marlinth::test {
namespace {

// A file of this process's own: a second handle reads it while the relay's
// thread writes through standard output, with no shared file position
// (Windows has no pread).
std::filesystem::path freshCaptureFile() {
    static std::atomic<int> made{0};
    return std::filesystem::temp_directory_path() /
           ("marlinth-stdout-" + std::to_string(getpid()) + "-" + std::to_string(made++) + ".txt");
}

}  // namespace

OutputCapture::OutputCapture()
    : path_(freshCaptureFile()), file_(std::fopen(path_.string().c_str(), "wb")), savedOutput_(-1) {
    // Text buffered before the capture must still reach the real output.
    std::fflush(stdout);
    savedOutput_ = dup(1);
    dup2(fileno(file_), 1);
}

OutputCapture::~OutputCapture() {
    // Read while the file still exists; the descriptor is restored before the replay, or the lines
    // would land in the file again.
    const std::string text = captured();
    std::fflush(stdout);
    dup2(savedOutput_, 1);
    close(savedOutput_);
    std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Error: ", 0) != 0)
            std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string OutputCapture::captured() {
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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
