/*
 * Splits a time point into UTC calendar fields and formats them as text.
 */
#include "headless/utc_timestamp.hpp"

#include <ctime>

namespace marlinth {

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
#ifdef _WIN32
    // Takes its arguments in the opposite order to gmtime_r.
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    // A four-digit year needs 21 bytes, terminator included.
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, size);
}

}  // namespace marlinth
