#include "relay_policy.hpp"

#include <charconv>
#include <cmath>
#include <utility>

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

namespace {

// One handler type per event kind, the name being part of the type: a
// handler holds only its server and its client, and the client stores it
// without an allocation. Plain pointers serve: the handler lives in the
// client's own table, and a server that goes orphans its clients first, so
// no handler runs after it.
template <std::size_t Kind>
auto relayHandler(vesk::VeskServer* server, vesk::VeskClient* sender) {
    return [server, sender](const json::value& data) {
        server->broadcastFrom(*sender, relayedEventKinds[Kind], data);
        vesk::devLog(textForm(data));
    };
}

}  // namespace

void attachRelayHandlers(const std::shared_ptr<vesk::VeskServer>& server,
                         const std::shared_ptr<vesk::VeskClient>& client) {
    [&]<std::size_t... Kind>(std::index_sequence<Kind...>) {
        (client->onEvent(std::string(relayedEventKinds[Kind]),
                         relayHandler<Kind>(server.get(), client.get())),
         ...);
    }(std::make_index_sequence<relayedEventKinds.size()>());
}

}  // namespace marlinth
