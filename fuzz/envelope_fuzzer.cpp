// Any text through the envelope reader: a clean exception, or an envelope
// whose outgoing text reads back as the same event and the same value, with
// every number spelled as it came.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/src.hpp>

#include "json/envelope.hpp"
#include "json/json_text.hpp"

namespace {

// The number tokens of a JSON text, in order; strings are stepped over.
std::vector<std::string_view> numbersIn(std::string_view text) {
    std::vector<std::string_view> numbers;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '"') {
            bool escaped = false;
            at = vesk::detail::json_text::skipString(text, at, escaped);
        } else if (text[at] == '-' || (text[at] >= '0' && text[at] <= '9')) {
            const std::size_t start = at;
            while (at < text.size() &&
                   std::string_view("0123456789+-.eE").find(text[at]) != std::string_view::npos)
                ++at;
            numbers.push_back(text.substr(start, at - start));
        } else {
            ++at;
        }
    }
    return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const vesk::detail::Envelope envelope(text);
        const vesk::detail::EnvelopeText outgoing(envelope.event(), envelope.data());
        std::string written;
        outgoing.appendTo(written);
        if (written.size() != outgoing.size())
            __builtin_trap();
        const vesk::detail::Envelope again(written);
        if (again.event() != envelope.event() || again.data() != envelope.data())
            __builtin_trap();
        const auto value = vesk::detail::parseJson(envelope.data());
        if (vesk::detail::parseJson(again.data()) != value)
            __builtin_trap();
        if (numbersIn(again.data()) != numbersIn(envelope.data()))
            __builtin_trap();
    } catch (const std::runtime_error&) {
        return 0;  // not an envelope: refused with a description
    }
    return 0;
}
