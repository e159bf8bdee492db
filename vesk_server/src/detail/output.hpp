#pragma once

#include <functional>
#include <string_view>

#include "vesk/dev_log.hpp"

namespace vesk::detail {

// Makes the default developer-log sink collect lines on this thread and have
// schedule run the write later on the same loop. Called on the relay's loop thread.
void collectDevLogOnThisLoop(std::function<void(std::function<void()>)> schedule);

// Writes "Error: <description>" as one line on standard output and flushes it.
void printError(std::string_view description);

}  // namespace vesk::detail
