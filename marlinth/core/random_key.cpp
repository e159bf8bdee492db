#include "core/random_key.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on
#else
#include <sys/random.h>
#endif

namespace marlinth {
namespace {

// 256 bits: as hard to guess as any key the relay could be given.
constexpr std::size_t keyBytes = 32;

void fillRandom(std::span<unsigned char> bytes) {
#ifdef _WIN32
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
        throw std::system_error(static_cast<int>(status), std::system_category(),
                                "BCryptGenRandom");
#else
    // Blocks only until the kernel's generator is first seeded, early at boot.
    while (!bytes.empty()) {
        const ssize_t got = getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::system_error(errno, std::generic_category(), "getrandom");
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
#endif
}

}  // namespace

std::string randomDeviceKey() {
    std::array<unsigned char, keyBytes> bytes;
    fillRandom(bytes);
    return base64Url(bytes);
}

std::string base64Url(std::span<const unsigned char> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (const int shift : {18, 12, 6, 0}) text.push_back(alphabet[(group >> shift) & 63]);
    }
    // The last one or two bytes make two or three characters; no '=' after them.
    if (const std::size_t left = bytes.size() - i; left > 0) {
        const unsigned group = bytes[i] << 16 | (left == 2 ? bytes[i + 1] << 8 : 0);
        text.push_back(alphabet[(group >> 18) & 63]);
        text.push_back(alphabet[(group >> 12) & 63]);
        if (left == 2)
            text.push_back(alphabet[(group >> 6) & 63]);
    }
    return text;
}

}  // namespace marlinth
