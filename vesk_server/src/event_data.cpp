/*
 * Parses an envelope's data text on the first value() call and returns that stored result
 * afterwards.
 */
#include "vesk/event_data.hpp"

#include "json/envelope.hpp"
#include "json/json_text.hpp"

namespace vesk {

EventData::EventData(const detail::Envelope& envelope) noexcept : text_(envelope.data()) {}

const boost::json::value& EventData::value() const& {
    if (!value_)
        value_ = detail::parseJson(text_);
    return *value_;
}

}  // namespace vesk
