#pragma once

#include <cstdio>
#include <string>

namespace marlinth {

// marlinth-headless --make-certificate DIR: the shop's own authority (made
// once, kept after) and a server certificate it signs for this machine's
// names and addresses now. Prints what to install on the devices and how to
// start the relay; returns the exit status (2 and the reason when it fails).
int runMakeCertificate(const std::string& dir, std::FILE* out, std::FILE* err);

}  // namespace marlinth
