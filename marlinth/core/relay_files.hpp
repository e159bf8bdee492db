#pragma once

#include <optional>
#include <string>

#include "core/command_line.hpp"

namespace marlinth {

// The files a command line names for the relay (--device-keys, --tls-cert
// and --tls-key), read into its server options, as both programs do at
// start. Throws what reading them throws, its message naming the file; a
// program that cannot start so exits with 2. Returns what the operator
// should be warned of (a certificate about to expire), if anything.
std::optional<std::string> readRelayFiles(CommandLine& line);

}  // namespace marlinth
