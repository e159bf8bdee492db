#pragma once

#include <cstdio>
#include <string>

#include "core/command_line.hpp"

namespace marlinth {

// Where the key commands keep the keys when no --device-keys is given:
// /etc/marlinth/device-keys, on Windows %ProgramData%\Marlinth\device-keys.txt.
// The relay reads keys only from a file it is given.
std::string defaultDeviceKeyFile();

// Runs line's --add-device-key or --remove-device-key on its key file
// (--device-keys, else the default). Adding writes to out the device's name,
// its new key, the file, and the URL the device connects with
// (ws://ADDRESS:3456/KEY, ADDRESS being line's --listen address or, without
// one, chosen as the window chooses the one it shows, among the addresses of
// the family the relay listens on), and what to do next: for a new file, which no relay uses
// yet, how to turn keys on; else how to have a relay that uses it read it again, and how to
// turn keys on for one that does not. On POSIX systems a missing folder of the file is made
// first (see makeSecretFolder). Removing says what it did and how to have the running relay
// read the file again. Returns the exit status: 0, or 2 with the reason on err.
int runKeyCommand(const CommandLine& line, std::FILE* out, std::FILE* err);

}  // namespace marlinth
