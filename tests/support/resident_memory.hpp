#pragma once

namespace marlinth::test {

// This process's resident memory in KiB, from /proc; -1 where it cannot be read.
long residentKiB();

}  // namespace marlinth::test
