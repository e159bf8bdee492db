/*
 * Writes a size in the largest of three units that divides it exactly, so nothing is rounded.
 */
#pragma once

#include <cstddef>
#include <string>

namespace vesk::detail {

// "64 MiB", "512 KiB", "1000 bytes".
inline std::string byteCount(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    // 1572864 (1.5 MiB) gives "1536 KiB".
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    // Zero divides evenly too, but the minimums above send it here: "0 bytes".
    return std::to_string(bytes) + " bytes";
}

}  // namespace vesk::detail
