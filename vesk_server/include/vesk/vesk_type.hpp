#pragma once

#include <any>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include <boost/json/value.hpp>

namespace vesk {

// Converts one payload type to and from the JSON value on the wire. The relay
// itself registers none: every handler takes the decoded value as it is.
class VeskTypeAdapter {
public:
    virtual ~VeskTypeAdapter() = default;
    // The payload, as an std::any holding the adapter's payload type.
    virtual std::any fromJson(const boost::json::value& data) const = 0;
    virtual boost::json::value toJson(const std::any& payload) const = 0;
};

// Payload type name to adapter; one per server, shared by reference with its clients.
using AdapterRegistry = std::unordered_map<std::string, std::shared_ptr<VeskTypeAdapter>>;

// The registry's key for a payload type: stable within one build.
template <class Payload>
std::string payloadTypeName() {
    return typeid(Payload).name();
}

}  // namespace vesk
