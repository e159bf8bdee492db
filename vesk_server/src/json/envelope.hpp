#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vesk::detail {

// One incoming envelope, read where it lies: its views point into the
// message text, or into the envelope itself where the text had to change.
// It lives no longer than the text, and does not move.
//
// The "data" member is kept as text, without the whitespace between its
// tokens and with every string and number byte for byte as the peer wrote
// it, so that it goes out again exactly as it came. Of members that appear
// twice, the last counts, as when the text is read into a value.
class Envelope {
public:
    // Throws std::runtime_error with a description when the text is not
    // JSON, not an object, or has no string "event".
    explicit Envelope(std::string_view text);
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;

    std::string_view event() const noexcept { return event_; }
    // Compact JSON text; "null" when the member is absent.
    std::string_view data() const noexcept { return data_; }

private:
    std::string_view event_;
    std::string_view data_ = "null";
    std::string ownEvent_;  // only when the name was written with escapes
    std::string ownData_;   // only when the data had whitespace to drop
};

// The text {"event":<event>,"data":<data>}, data being compact JSON text.
class EnvelopeText {
public:
    EnvelopeText(std::string_view event, std::string_view data);
    std::size_t size() const noexcept;
    void appendTo(std::string& out) const;

private:
    std::string quotedEvent_;
    std::string_view data_;
};

// data as compact JSON, members of objects in their order. Throws
// std::domain_error when data holds a number that JSON cannot represent
// (infinity or NaN), so that nothing invalid ever goes out.
std::string writeJson(const boost::json::value& data);

}  // namespace vesk::detail
