/*
 * Reads and writes JSON envelopes that carry an event name and a data value. Reading checks the
 * text, then slices the two members out of it as views, copying only what must be unescaped or
 * compacted, so the text must outlive the Envelope. Writing quotes the event and splices in data
 * that is already JSON, which writeJson can produce from a value.
 */
#include "json/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include "json/json_text.hpp"

namespace vesk::detail {
namespace json = boost::json;
using namespace json_text;

namespace {

enum class Member { event, data, other };

Member memberNamed(std::string_view quotedKey, bool escaped) {
    std::string_view key = quotedKey.substr(1, quotedKey.size() - 2);
    std::string unescaped;
    if (escaped) {
        unescaped = parseJson(quotedKey).get_string();
        key = unescaped;
    }
    return key == "event" ? Member::event : key == "data" ? Member::data : Member::other;
}

// Searches nested arrays and objects recursively and stops at the first infinity or NaN; empty
// containers hold none.
bool holdsNonFiniteNumber(const json::value& value) {
    switch (value.kind()) {
        case json::kind::double_:
            return !std::isfinite(value.get_double());
        case json::kind::array:
            return std::any_of(value.get_array().begin(), value.get_array().end(),
                               holdsNonFiniteNumber);
        case json::kind::object:
            return std::any_of(value.get_object().begin(), value.get_object().end(),
                               [](const json::key_value_pair& member) {
                                   return holdsNonFiniteNumber(member.value());
                               });
        default:
            return false;
    }
}

void appendSerialized(std::string& out, json::serializer& writer) {
    while (!writer.done()) {
        const std::size_t used = out.size();
        // Offers the serializer all spare capacity, at least 256 bytes, then trims to what it
        // wrote: size 100 and capacity 1000 grow to 1000, and 300 bytes written leave 400.
        out.resize(used + std::max<std::size_t>(256, out.capacity() - used));
        const auto written = writer.read(out.data() + used, out.size() - used);
        out.resize(used + written.size());
    }
}

}  // namespace

// The parser checks the whole text first; the walk below then only has to
// find the top-level members, and can trust every token it steps over.
Envelope::Envelope(std::string_view text) {
    checkJson(text);
    std::size_t at = skipSpace(text, 0);
    if (text[at] != '{')
        throw std::runtime_error("envelope is not a JSON object");
    std::string_view event;
    bool eventEscaped = false;
    bool dataSpaced = false;
    ++at;
    for (;;) {
        at = skipSpace(text, at);
        if (text[at] == '}')
            break;
        if (text[at] == ',')
            at = skipSpace(text, at + 1);
        bool keyEscaped = false;
        const std::size_t keyAt = at;
        at = skipString(text, at, keyEscaped);
        const Member member = memberNamed(text.substr(keyAt, at - keyAt), keyEscaped);
        // The inner skip stops at the colon, the + 1 steps over it, and the outer skip reaches the
        // value.
        at = skipSpace(text, skipSpace(text, at) + 1);  // past the colon
        const std::size_t valueAt = at;
        bool spaced = false;
        at = skipValue(text, at, spaced);
        const std::string_view value = text.substr(valueAt, at - valueAt);
        // With duplicate members the last one wins, so the flag is cleared for each event. A
        // non-string value is judged only after the loop: {"event":1,"event":"a"} passes.
        if (member == Member::event) {
            event = value;
            eventEscaped = false;
            if (value.front() == '"')
                skipString(value, 0, eventEscaped);
        } else if (member == Member::data) {
            data_ = value;
            dataSpaced = spaced;
        }
    }
    if (event.empty() || event.front() != '"')
        throw std::runtime_error("envelope has no string \"event\"");
    if (eventEscaped) {
        ownEvent_ = parseJson(event).get_string();
        event_ = ownEvent_;
    } else {
        event_ = event.substr(1, event.size() - 2);
    }
    if (dataSpaced) {
        appendCompact(ownData_, data_);
        data_ = ownData_;
    }
}

// The event is quoted and escaped here, while data is spliced in as given, so it must already be
// valid JSON.
EnvelopeText::EnvelopeText(std::string_view event, std::string_view data)
    : quotedEvent_(json::serialize(json::string_view(event.data(), event.size()))), data_(data) {}

// Must match appendTo byte for byte: framing is 18, so event hi (4 quoted) with data 1 gives 23.
std::size_t EnvelopeText::size() const noexcept {
    constexpr std::size_t framing = std::string_view(R"({"event":,"data":})").size();
    return framing + quotedEvent_.size() + data_.size();
}

void EnvelopeText::appendTo(std::string& out) const {
    out.append(R"({"event":)")
        .append(quotedEvent_)
        .append(R"(,"data":)")
        .append(data_)
        .push_back('}');
}

std::string writeJson(const json::value& data) {
    if (holdsNonFiniteNumber(data))
        throw std::domain_error("data holds a number that JSON cannot represent");
    std::string out;
    json::serializer writer;
    writer.reset(&data);
    appendSerialized(out, writer);
    return out;
}

}  // namespace vesk::detail
