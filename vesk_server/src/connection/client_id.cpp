/*
 * Draws 16 random bytes, stamps the UUID version and variant bits into them, and writes them as
 * text into the id.
 */
#include "connection/client_id.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace vesk::detail {

ClientId ClientId::draw() {
    // Seeded by the first call; later calls advance the same generator without a lock, so they
    // must not overlap.
    static std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();

    std::array<std::uint8_t, 16> bytes;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8; ++j)
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // Only the top bits are fixed: 0xa7 here becomes 0x47, and 0xff in byte 8 becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant

    static constexpr char digits[] = "0123456789abcdef";
    ClientId id;
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens fill digits_ exactly.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id.digits_[at++] = '-';
        id.digits_[at++] = digits[bytes[i] >> 4];
        id.digits_[at++] = digits[bytes[i] & 0x0f];
    }
    return id;
}

}  // namespace vesk::detail
