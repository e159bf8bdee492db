#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/vesk_server_base.hpp"

namespace marlinth {

// The event names that the relay passes on, matched exactly (case included).
inline constexpr std::array<std::string_view, 9> relayedEventKinds{
    "TICKET",     "PAYMENT_RECORD",      "CUSTOMER",   "ATTENDANCE", "ORDER", "ORDER_MODIFIER",
    "I_AM_AWAKE", "I_AM_AWAKE_RESPONSE", "PRINT_DATA",
};

// Whether the developer log gets the text of every relayed value. A relay
// run by hand logs them to its terminal; the installed service leaves them
// out, as its log is kept on disk (the journal, a file) and would hold every
// payment and customer sent through it.
enum class EventLog { values, none };

// Registers on client one handler per relayed event name, in table order. Each
// broadcasts what the client sends under its name to every other client of
// server, then (with EventLog::values) writes the data's text form to the
// developer log.
void attachRelayHandlers(const std::shared_ptr<vesk::VeskServer>& server,
                         const std::shared_ptr<vesk::VeskClient>& client,
                         EventLog eventLog = EventLog::values);

// The developer-log form of a relayed value: a string bare (escapes read);
// anything else as the compact JSON that the device sent, every key, item
// and number as written. Valid as long as data.
std::string_view textForm(const vesk::EventData& data);

}  // namespace marlinth
