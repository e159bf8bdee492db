/*
 * Converts between envelope text and its event name and data. Decoding drives a streaming JSON
 * parser whose callbacks build the value on a stack, then takes the members out of the finished
 * root object. Encoding first walks the data for numbers JSON cannot hold, then writes event and
 * data into one string with a single serializer. Both directions report failure by throwing.
 */
#include "detail/envelope.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value_stack.hpp>

namespace vesk::detail {
namespace json = boost::json;

namespace {

// Builds the value as the library's own parser does, except for numbers with
// a fraction or an exponent: the library's fast conversion can land several
// steps away from the nearest double (1.8446744073709546e53 read back as
// ...542e53), which would change values in transit. Those are converted
// again from their text, correctly rounded.
class ValueBuilder {
public:
    // The parser reads these limits from its handler and stops with an error when a document
    // exceeds one.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack stack;

    // Every callback returns true to let the parser go on.
    bool on_document_begin(boost::system::error_code&) {
        stack.reset();
        return true;
    }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    // The n members, each a key and its value, already lie on top of the stack; they are replaced
    // there by one object. Arrays close the same way.
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        stack.push_array(n);
        return true;
    }
    // Characters pushed here wait on the stack until push_key or push_string joins the last piece
    // to them, so a split key or string comes out whole.
    bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
        stack.push_chars(part);
        return true;
    }
    bool on_key(json::string_view last, std::size_t, boost::system::error_code&) {
        stack.push_key(last);
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
        stack.push_chars(part);
        return true;
    }
    bool on_string(json::string_view last, std::size_t, boost::system::error_code&) {
        stack.push_string(last);
        return true;
    }
    // Keeps the earlier pieces of a number's text, since the final callback gets only the last
    // piece.
    bool on_number_part(json::string_view part, boost::system::error_code&) {
        number_.append(part.data(), part.size());
        return true;
    }
    // Integers are exact already, so any text gathered for them is dropped.
    bool on_int64(std::int64_t value, json::string_view, boost::system::error_code&) {
        number_.clear();
        stack.push_int64(value);
        return true;
    }
    bool on_uint64(std::uint64_t value, json::string_view, boost::system::error_code&) {
        number_.clear();
        stack.push_uint64(value);
        return true;
    }
    bool on_double(double value, json::string_view last, boost::system::error_code&) {
        number_.append(last.data(), last.size());
        double exact = 0;
        const auto [end, failure] =
            std::from_chars(number_.data(), number_.data() + number_.size(), exact);
        // Out of range (1e400, 1e-400): keep the library's infinity or zero.
        if (failure == std::errc() && end == number_.data() + number_.size())
            value = exact;
        // Without this the next number would be added to this one: 1.5 then 2.5 would give
        // "1.52.5", where from_chars stops after "1.52", the end check fails and the correction is
        // skipped.
        number_.clear();
        stack.push_double(value);
        return true;
    }
    bool on_bool(bool value, boost::system::error_code&) {
        stack.push_bool(value);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }

private:
    std::string number_;
};

json::value parseJson(std::string_view text) {
    json::parse_options options;
    // Deeper nesting fails as a parse error, which bounds the recursion over any decoded value.
    options.max_depth = maxNestingDepth;
    json::basic_parser<ValueBuilder> parser(options);
    boost::system::error_code ec;
    // The false says that no more text follows, so a document cut short is an error rather than a
    // pause.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops without an error once the document is complete: for "{}x" it uses 2 of 3
    // characters, and the leftover is rejected here.
    if (!ec && used < text.size())
        ec = json::error::extra_data;
    if (ec)
        throw std::runtime_error("invalid JSON: " + ec.message());
    return parser.handler().stack.release();
}

// Recurses through arrays and objects and stops at the first infinity or NaN. Decoded data can
// hold one: 1e400 is read as infinity, so it passes decodeEnvelope and makes encodeEnvelope throw.
bool holdsNonFiniteNumber(const json::value& value) {
    switch (value.kind()) {
        case json::kind::double_:
            return !std::isfinite(value.get_double());
        case json::kind::array:
            for (const auto& item : value.get_array())
                if (holdsNonFiniteNumber(item))
                    return true;
            return false;
        case json::kind::object:
            for (const auto& member : value.get_object())
                if (holdsNonFiniteNumber(member.value()))
                    return true;
            return false;
        default:
            return false;
    }
}

void appendSerialized(std::string& out, json::serializer& writer) {
    while (!writer.done()) {
        const std::size_t used = out.size();
        // Opens all spare capacity, or at least 256 bytes, for the serializer to write into, then
        // cuts back to what it wrote. With 9 bytes in out and little spare room, out grows to 265;
        // a 6-byte result leaves it at 15.
        out.resize(used + std::max<std::size_t>(256, out.capacity() - used));
        const auto written = writer.read(out.data() + used, out.size() - used);
        out.resize(used + written.size());
    }
}

}  // namespace

Envelope decodeEnvelope(std::string_view text) {
    json::value root = parseJson(text);
    json::object* object = root.if_object();
    if (object == nullptr)
        throw std::runtime_error("envelope is not a JSON object");
    const json::value* event = object->if_contains("event");
    if (event == nullptr || !event->is_string())
        throw std::runtime_error("envelope has no string \"event\"");

    // Data starts as null, so an absent member and an explicit null decode alike.
    Envelope envelope{std::string(event->get_string()), nullptr};
    if (json::value* data = object->if_contains("data"))
        envelope.data = std::move(*data);
    return envelope;
}

std::string encodeEnvelope(std::string_view event, const json::value& data) {
    if (holdsNonFiniteNumber(data))
        throw std::domain_error("data holds a number that JSON cannot represent");

    std::string out;
    out.reserve(event.size() + 32);
    out.append(R"({"event":)");
    json::serializer writer;
    writer.reset(event);
    appendSerialized(out, writer);
    out.append(R"(,"data":)");
    // The serializer keeps a pointer to data instead of a copy, so data must stay unchanged until
    // the loop in appendSerialized is done.
    writer.reset(&data);
    appendSerialized(out, writer);
    out.push_back('}');
    return out;
}

}  // namespace vesk::detail
