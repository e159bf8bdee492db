// Any text through the envelope decoder: a clean exception or an envelope
// whose data writes out and reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <boost/json/src.hpp>

#include "detail/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vesk::detail::Envelope envelope;
    try {
        envelope = vesk::detail::decodeEnvelope(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::string written;
    try {
        written = vesk::detail::encodeEnvelope(envelope.event, envelope.data);
    } catch (const std::domain_error&) {
        return 0;  // a number JSON cannot hold (1e400): refused, never written
    }
    const auto again = vesk::detail::decodeEnvelope(written);
    if (again.event != envelope.event || again.data != envelope.data)
        __builtin_trap();
    return 0;
}
