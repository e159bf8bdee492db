#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vesk::detail {

// Deep enough for any real payload, shallow enough that the recursive walks
// over a value (writing, destroying, rendering) stay far from the stack's end.
inline constexpr std::size_t maxNestingDepth = 1000;

struct Envelope {
    std::string event;
    boost::json::value data;  // null when the member is absent
};

// Reads one incoming envelope. Throws std::runtime_error with a description
// when the text is not JSON, not an object, or has no string "event".
Envelope decodeEnvelope(std::string_view text);

// Writes {"event":...,"data":...} as compact JSON, members of objects in their
// order. Throws std::domain_error when data holds a number that JSON cannot
// represent (infinity or NaN), so that nothing invalid ever goes out.
std::string encodeEnvelope(std::string_view event, const boost::json::value& data);

}  // namespace vesk::detail
