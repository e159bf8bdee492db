#pragma once

#include <chrono>
#include <string>

namespace marlinth {

// when in UTC as ISO 8601, to the second: "2026-12-15T21:07:44Z".
std::string utcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace marlinth
