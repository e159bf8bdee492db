/*
 * Scans /proc/self/status for the VmRSS line; stol skips the padding and stops before the unit.
 */
#include "support/resident_memory.hpp"

#include <fstream>
#include <string>

namespace marlinth::test {

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace marlinth::test
