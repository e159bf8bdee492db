#pragma once

#include <cstdio>
#include <string>

namespace marlinth {

// Asks the host listening on the channel at channelPath for its devices, and
// writes to out one line per device (id, its key's name when it has one,
// address, connected since, events in and out) and then their count. Returns 0 when a host
// answered; 1, with a plain sentence on err, when no host is running there or it did not answer
// within 5 s.
int printStatus(const std::string& channelPath, std::FILE* out, std::FILE* err);

}  // namespace marlinth
