#pragma once

#include <string_view>

#include "vesk/dev_log.hpp"

namespace vesk::detail {

// Writes "Error: <description>" as one line on standard output and flushes it.
void printError(std::string_view description);

}  // namespace vesk::detail
