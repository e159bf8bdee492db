/*
 * Finds the device key in an upgrade request's URL or Authorization header and reports none, one,
 * conflicting or malformed. Query and header candidates are gathered in one list, the path is
 * tried only if that list stays empty, and the list is then reduced to a single verdict. A
 * malformed part outranks a conflict, and the key is filled in only when all candidates agree.
 */
#include "http/presented_key.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace vesk::detail {
namespace {

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// RFC 3986 section 2.1; nullopt for a '%' not followed by two hex digits.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // The bounds checks turn an escape cut off by the end of the text into -1, so "%4" is
        // refused like "%zz". "%2F" gives 2 * 16 + 15 = 47, a '/'.
        const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

bool startsWithBearer(std::string_view value) noexcept {
    // Must stay lower case: the loop sets bit 0x20 in each input character before comparing, which
    // folds 'B' to 'b'.
    constexpr std::string_view scheme = "bearer";
    if (value.size() <= scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if ((value[i] | 0x20) != scheme[i])
            return false;
    return value[scheme.size()] == ' ';
}

}  // namespace

PresentedKey presentedKey(const UpgradeRequest& request) {
    const std::string_view target = request.target();
    const std::size_t queryAt = target.find('?');
    const std::string_view path = target.substr(0, queryAt);
    const std::string_view query =
        queryAt == std::string_view::npos ? std::string_view{} : target.substr(queryAt + 1);

    std::vector<std::string> given;
    bool malformed = false;
    const auto take = [&](std::string_view encoded) {
        if (auto decoded = percentDecoded(encoded))
            given.push_back(std::move(*decoded));
        else
            malformed = true;
    };
    for (std::string_view rest = query; !rest.empty();) {
        const std::size_t end = rest.find('&');
        const std::string_view parameter = rest.substr(0, end);
        if (parameter.starts_with("key="))
            take(parameter.substr(4));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    const auto [first, last] = request.equal_range(http::field::authorization);
    if (first != last) {
        // Two lines are malformed even if they agree. A single line with another scheme is
        // ignored, so the path may still be read.
        if (std::next(first) != last)
            malformed = true;
        else if (std::string_view value = first->value(); startsWithBearer(value)) {
            // Position 6 is the space just after "bearer", so extra spaces are skipped too. If
            // only spaces follow, an empty key is still recorded, as it is for "?key=".
            value.remove_prefix(value.find_first_not_of(' ', 6) == std::string_view::npos
                                    ? value.size()
                                    : value.find_first_not_of(' ', 6));
            given.emplace_back(value);
        }
    }

    if (given.empty() && !malformed && path.size() > 1 && path.front() == '/')
        take(path.substr(1));

    PresentedKey presented;
    if (malformed) {
        presented.kind = PresentedKey::Kind::malformed;
        return presented;
    }
    if (given.empty())
        return presented;
    // Repeating the same key is fine: "?key=a&key=a" gives one, "?key=a&key=b" conflicting.
    for (const std::string& key : given)
        if (key != given.front()) {
            presented.kind = PresentedKey::Kind::conflicting;
            return presented;
        }
    presented.kind = PresentedKey::Kind::one;
    presented.key = std::move(given.front());
    return presented;
}

}  // namespace vesk::detail
