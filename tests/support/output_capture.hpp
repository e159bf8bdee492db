#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace marlinth::test {

// Sends this process's standard output (file descriptor 1) to a temporary
// file while it lives, so that "Error:" lines can be read back; anything else
// written meanwhile (test reports) is passed on to the real output at the end.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Every "Error: ..." line written so far, in order, without the newline.
    std::vector<std::string> errorLines();

private:
    std::string captured();

    std::filesystem::path path_;
    std::FILE* file_;
    int savedOutput_;
};

}  // namespace marlinth::test
