/*
 * Converts a time point to UTC text, with utcTimestamp supplying a fixed format to utcText.
 */
#include "core/utc_timestamp.hpp"

#include <ctime>

namespace marlinth {

std::string utcText(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    // strftime returns 0 when the text and its terminator exceed 64 bytes, so the result is then
    // empty.
    const std::size_t size = std::strftime(text, sizeof text, format, &utc);
    return std::string(text, size);
}

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
    return utcText(when, "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace marlinth
