#pragma once

#include <chrono>
#include <string>

namespace marlinth {

// when in UTC as strftime's format writes it ("%Y-%m-%d": "2026-12-15").
std::string utcText(std::chrono::system_clock::time_point when, const char* format);

// when in UTC as ISO 8601, to the second: "2026-12-15T21:07:44Z".
std::string utcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace marlinth
