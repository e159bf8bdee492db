#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vesk {

// The developer log: what the relay and its hosts tell a developer watching
// the program (connects, disconnects, events, cut-offs).

// Where developer-log lines go: one call per message, the bare text, no newline.
using DevLogSink = std::function<void(std::string_view)>;

// Writes one developer-log message. Called on the relay's loop only.
void devLog(std::string_view message);

// Replaces the developer-log sink; set it before the loop runs. An empty sink
// restores the default: one line per message on standard error, collected
// while the loop is busy and written when it has finished its current work.
void setDevLogSink(DevLogSink sink);

// Writes out what the default sink still holds (before the program ends).
void flushDevLog();

// How the developer log names a client: "Client(<id>)".
std::string clientLogName(std::string_view clientId);

}  // namespace vesk
