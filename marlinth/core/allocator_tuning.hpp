#pragma once

namespace marlinth {

// Lets the process keep freed blocks of up to 32 MiB for reuse instead of
// handing each one back to the system. A relayed message of a few MiB passes
// through several such buffers (received, decoded, encoded); without this,
// every one of them is mapped fresh and its pages faulted in again, which
// costs more than the copying itself. Call once, first thing in main.
void keepLargeBuffersForReuse() noexcept;

}  // namespace marlinth
