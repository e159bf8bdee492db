#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/vesk_server_helper.hpp"

namespace marlinth {

// The headless host's Windows-service commands. They are parsed everywhere;
// only the Windows build follows them.
enum class ServiceCommand {
    none,
    install,    // --install-service: register with the Service Control Manager
    uninstall,  // --uninstall-service: stop and remove that registration
    run,        // --service: the command line the registration starts
};

// What a program was asked for on its command line. Both programs take the
// same relay options; only the headless host has a channel.
struct CommandLine {
    bool help = false;
    bool version = false;
    bool status = false;                            // --status: ask the running host
    ServiceCommand service = ServiceCommand::none;  // --install-service, ...
    std::optional<std::string> channelPath;         // --channel PATH
    vesk::ServerOptions server;  // --listen, --allow-origin..., --max-message, the budgets
};

// A command line that cannot be followed; what() says why, for the usage line.
struct CommandLineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program's name. --channel is accepted only
// when withChannel. An address must be an IPv4 or IPv6 literal (no name is
// looked up: the relay must not depend on a resolver at boot), and an origin
// scheme://host[:port] as browsers send it, without a path. A size is plain
// bytes or a whole number of KiB, MiB or GiB ("512KiB"); a message cap from
// 1 KiB to 1 GiB, a send budget of at least the cap and a receive budget of
// at least twice the cap (one message's share is kept for inflating), each
// budget at most 64 GiB. Throws CommandLineError.
CommandLine parseCommandLine(const std::vector<std::string_view>& arguments, bool withChannel);

// "64MiB", "512KiB", "1000": bytes as the size options read them.
std::string sizeText(std::size_t bytes);

// The options' lines of a usage text, the same for both programs.
std::string relayOptionsHelp();

// The command line that the Service Control Manager is to start: program (a
// full path) quoted, then --service and the relay and channel options of line,
// each argument quoted as CommandLineToArgvW reads it back.
std::string serviceCommandLine(std::string_view program, const CommandLine& line);

}  // namespace marlinth
