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

// The headless host's commands on its device key file; each names a device.
enum class KeyCommand {
    none,
    add,     // --add-device-key NAME: list the device with a new key
    remove,  // --remove-device-key NAME: take it out of the list
};

// What a program was asked for on its command line. Both programs take the
// same relay options; only the headless host has a channel and changes keys.
struct CommandLine {
    bool help = false;
    bool version = false;
    bool status = false;                            // --status: ask the running host
    ServiceCommand service = ServiceCommand::none;  // --install-service, ...
    KeyCommand keyCommand = KeyCommand::none;       // --add-device-key, --remove-device-key
    std::string keyCommandDevice;                   // the NAME they take
    std::optional<std::string> channelPath;         // --channel PATH
    // --device-keys FILE: the program reads it once parsing is done; without
    // it the relay admits every device.
    std::optional<std::string> deviceKeysPath;
    // --tls-cert FILE --tls-key FILE, read like the key file: with them the
    // port serves wss:// beside ws://. --require-tls is server.requireTls.
    std::optional<std::string> tlsCertificatePath;
    std::optional<std::string> tlsKeyPath;
    // --make-certificate DIR: make (or renew) the relay's certificate there.
    std::optional<std::string> makeCertificateDir;
    // --no-event-log (headless only): the relayed values stay out of the
    // developer log, as the installed services run it.
    bool logEventValues = true;
    vesk::ServerOptions server;  // --listen, --allow-origin..., --max-message, the budgets
};

// A command line that cannot be followed; what() says why, for the usage line.
struct CommandLineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program's name. --channel, --status,
// --no-event-log, the service and the key commands are accepted only when
// withChannel; a key
// command goes alone, without --status or a service command, and its NAME
// must be a well-formed device name. --tls-cert and --tls-key go together,
// --require-tls only with them, and --make-certificate (headless only)
// alone. An address must be an IPv4 or IPv6 literal (no name is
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
// full path) quoted, then --service, --no-event-log (the service's log is a
// file on disk) and the relay, channel, device key and TLS options of line,
// each argument quoted as CommandLineToArgvW reads it back.
std::string serviceCommandLine(std::string_view program, const CommandLine& line);

}  // namespace marlinth
