#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace vesk {

namespace detail {
class Envelope;
}

// The "data" member of one incoming envelope, as handlers receive it: its
// text exactly as the peer wrote it (only the whitespace between tokens
// dropped), and the value that the text decodes to, read on first use.
// Passing the text on keeps every number as sent: 2.50 stays 2.50, and a
// 30-digit order number stays those 30 digits.
//
// Valid for the length of the handler call; a handler that keeps the data
// keeps a copy of text() or of value().
class EventData {
public:
    explicit EventData(const detail::Envelope& envelope) noexcept;
    EventData(const EventData&) = delete;
    EventData& operator=(const EventData&) = delete;

    // Compact JSON text; "null" when the envelope had no "data".
    std::string_view text() const noexcept { return text_; }

    // The decoded value. Numbers are 64-bit integers when they are whole and
    // fit one; any other number is the nearest double, so an integer beyond
    // 2^64 loses digits and a real beyond a double's range is infinity (a
    // value that can no longer be written as JSON). text() holds them all.
    const boost::json::value& value() const&;
    // On a temporary, a copy: a reference would outlive it.
    boost::json::value value() && { return value(); }

private:
    std::string_view text_;
    mutable std::optional<boost::json::value> value_;
};

}  // namespace vesk
