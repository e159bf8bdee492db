#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

namespace vesk::detail {

// Deep enough for any real payload, shallow enough that the recursive walks
// over a value (writing, destroying) stay far from the stack's end.
inline constexpr std::size_t maxNestingDepth = 1000;

// Throws std::runtime_error ("invalid JSON: ...") unless text is exactly one
// JSON text (RFC 8259), nested at most maxNestingDepth deep. Builds nothing.
void checkJson(std::string_view text);

// The value of a JSON text, every real correctly rounded to the nearest
// double. An integer that no 64-bit type holds becomes the nearest double,
// and a real beyond a double's range becomes infinity (or zero). Throws as
// checkJson does.
boost::json::value parseJson(std::string_view text);

// The pieces of JSON text that the envelope reader walks. Each takes text
// that checkJson accepted and the index of a token's first byte, and gives
// the index just past that token.
namespace json_text {

inline bool isSpace(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline std::size_t skipSpace(std::string_view text, std::size_t at) noexcept {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// A string, quotes included; escaped tells whether it holds a backslash.
std::size_t skipString(std::string_view text, std::size_t at, bool& escaped) noexcept;

// Any value; spaced tells whether whitespace lies between its tokens.
std::size_t skipValue(std::string_view text, std::size_t at, bool& spaced) noexcept;

// Appends value (one checked JSON value) without the whitespace between its
// tokens: every string and number byte for byte as it stands.
void appendCompact(std::string& out, std::string_view value);

}  // namespace json_text
}  // namespace vesk::detail
