#pragma once

namespace vesk::detail {

// Hands the allocator's free memory back to the system where the allocator
// keeps it otherwise (glibc holds freed chunks inside its heap); elsewhere
// it does nothing.
void giveFreedMemoryBack() noexcept;

}  // namespace vesk::detail
