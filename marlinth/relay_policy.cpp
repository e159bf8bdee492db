#include "relay_policy.hpp"

#include <charconv>
#include <cmath>

#include <boost/json/serialize.hpp>

#include "detail/output.hpp"

namespace marlinth {
namespace json = boost::json;

namespace {

void appendReal(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
    } else {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }
}

void appendReadable(std::string& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::double_:
            appendReal(out, value.get_double());
            return;
        case json::kind::array: {
            out.push_back('[');
            const char* separator = "";
            for (const auto& item : value.get_array()) {
                out += separator;
                appendReadable(out, item);
                separator = ",";
            }
            out.push_back(']');
            return;
        }
        case json::kind::object: {
            out.push_back('{');
            const char* separator = "";
            for (const auto& member : value.get_object()) {
                out += separator;
                out += json::serialize(member.key());
                out.push_back(':');
                appendReadable(out, member.value());
                separator = ",";
            }
            out.push_back('}');
            return;
        }
        default:  // null, bool, integers, and strings inside containers
            out += json::serialize(value);
            return;
    }
}

}  // namespace

std::string textForm(const json::value& data) {
    if (const json::string* text = data.if_string())
        return std::string(*text);
    std::string out;
    appendReadable(out, data);
    return out;
}

void attachRelayHandlers(const std::shared_ptr<vesk::VeskServer>& server,
                         const std::shared_ptr<vesk::VeskClient>& client) {
    // Both held weakly: the handler lives in the client's own table, which
    // the server's client list holds; the server's accept loop keeps it alive.
    // No cycle is left, so nothing outlives the loop when it is torn down.
    std::weak_ptr<vesk::VeskServer> relay = server;
    std::weak_ptr<vesk::VeskClient> sender = client;
    for (const std::string_view name : relayedEventKinds) {
        client->onEvent(std::string(name), [relay, sender, name](const json::value& data) {
            const auto self = sender.lock();
            if (const auto live = relay.lock(); live && self)
                live->broadcastFrom(*self, name, data);
            vesk::devLog(textForm(data));
        });
    }
}

}  // namespace marlinth
