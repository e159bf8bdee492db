#include "detail/envelope.hpp"

#include <cmath>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serializer.hpp>

namespace vesk::detail {
namespace json = boost::json;

namespace {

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
        out.resize(used + std::max<std::size_t>(256, out.capacity() - used));
        const auto written = writer.read(out.data() + used, out.size() - used);
        out.resize(used + written.size());
    }
}

}  // namespace

Envelope decodeEnvelope(std::string_view text) {
    json::parse_options options;
    options.max_depth = maxNestingDepth;
    boost::system::error_code ec;
    json::value root = json::parse(text, ec, {}, options);
    if (ec)
        throw std::runtime_error("invalid JSON: " + ec.message());
    json::object* object = root.if_object();
    if (object == nullptr)
        throw std::runtime_error("envelope is not a JSON object");
    const json::value* event = object->if_contains("event");
    if (event == nullptr || !event->is_string())
        throw std::runtime_error("envelope has no string \"event\"");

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
    writer.reset(&data);
    appendSerialized(out, writer);
    out.push_back('}');
    return out;
}

}  // namespace vesk::detail
