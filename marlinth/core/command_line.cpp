/*
 * Reads a program's arguments into a CommandLine, and writes one back as the command line a
 * Windows service is registered with. Parsing passes over the arguments once, and a checker turns
 * an option's text into its value or throws CommandLineError. Whether options of different kinds
 * may stand together is tested after the loop, when their order no longer matters; the size limits
 * come last because they compare three sizes with one another. checkedSize and sizeText are a
 * pair: what sizeText writes of an accepted size, checkedSize reads back as the same number, and
 * the service's command line relies on that.
 */
#include "core/command_line.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "vesk/device_keys.hpp"

namespace marlinth {
namespace {

// Plain ranges instead of std::isalnum: that one follows the locale and is undefined for a
// negative char, which a UTF-8 byte is where char is signed.
bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// scheme://host[:port], the form of a browser's Origin header. A trailing
// slash or a path would never match what a browser sends, so it is refused
// here rather than silently letting no page in.
std::string checkedOrigin(std::string_view origin) {
    // Without "://" the separator is npos and substr takes the whole text as the scheme; that does
    // no harm, since valid tests the separator first.
    const auto separator = origin.find("://");
    const std::string_view scheme = origin.substr(0, separator);
    const std::string_view authority =
        separator == std::string_view::npos ? std::string_view{} : origin.substr(separator + 3);
    const bool valid = separator != std::string_view::npos && !scheme.empty() &&
                       std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter) &&
                       !authority.empty() &&
                       authority.find_first_of("/?#@ \t") == std::string_view::npos;
    if (!valid)
        throw CommandLineError(
            "--allow-origin wants scheme://host[:port] without a path, as in "
            "http://till.local:8080, not '" +
            std::string(origin) + "'");
    return std::string(origin);
}

boost::asio::ip::address checkedAddress(std::string_view text) {
    // The overload with an error code, so that bad text ends in a CommandLineError with its hint
    // and not in Boost's own exception.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    // Windows' own parser takes "127.0.0.1:3456" and drops the port.
    const bool plainV4 = std::all_of(text.begin(), text.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    // plainV4 counts only once the text was read as IPv4. An IPv6 address has colons and may have
    // letters, so it fails plainV4 and must not be judged by it.
    if (ec || (address.is_v4() && !plainV4))
        throw CommandLineError(
            "--listen wants an IPv4 or IPv6 address, such as 192.168.1.10 or "
            "::, not '" +
            std::string(text) + "'");
    return address;
}

constexpr std::size_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;
// maxBudgetBytes is 2^36, so std::size_t has to be 64 bits wide here.
constexpr std::size_t minMessageBytes = KiB, maxMessageBytes = GiB, maxBudgetBytes = 64 * GiB;

// Digits, then nothing (bytes) or KiB, MiB or GiB.
std::size_t checkedSize(std::string_view option, std::string_view text) {
    // "64MiB" splits at index 2 into "64" and "MiB". With digits alone the index is npos, digits
    // is the whole text and unit is empty. Units match by case: "64mib" gets scale 0 and is
    // refused.
    const auto digitsEnd = text.find_first_not_of("0123456789");
    const std::string_view digits = text.substr(0, digitsEnd);
    const std::string_view unit = digitsEnd == std::string_view::npos ? "" : text.substr(digitsEnd);
    const std::size_t scale = unit.empty()    ? 1
                              : unit == "KiB" ? KiB
                              : unit == "MiB" ? MiB
                              : unit == "GiB" ? GiB
                                              : 0;
    std::size_t value = 0;
    // Twelve digits reach 999999999999, beyond the 68719476736 bytes of 64GiB, so the length limit
    // costs no useful size while it keeps the loop below from overflowing.
    const bool readable = !digits.empty() && digits.size() <= 12 && scale != 0;
    for (const char c : readable ? digits : std::string_view{}) value = value * 10 + (c - '0');
    if (!readable)
        throw CommandLineError(std::string(option) +
                               " wants a size in bytes, KiB, MiB or GiB, such as 64MiB, not '" +
                               std::string(text) + "'");
    // Dividing the limit avoids a product that could wrap. For GiB the bound is 64, so 64GiB
    // passes and 65GiB does not; each scale divides the limit exactly, and readable has ruled out
    // a scale of 0.
    if (value > maxBudgetBytes / scale)
        throw CommandLineError(std::string(option) + " must be at most 64GiB, not '" +
                               std::string(text) + "'");
    return value * scale;
}

// Judges the sizes as they will be used, defaults included. With budgets left at 256MiB,
// --max-message 200MiB satisfies the send budget but is refused by the receive budget, which would
// have to be 400MiB.
void checkLimits(const vesk::ServerOptions& server) {
    if (server.maxMessageBytes < minMessageBytes || server.maxMessageBytes > maxMessageBytes)
        throw CommandLineError("--max-message must be from 1KiB to 1GiB, not " +
                               sizeText(server.maxMessageBytes));
    if (server.sendBudgetBytes < server.maxMessageBytes || server.sendBudgetBytes > maxBudgetBytes)
        throw CommandLineError("--send-budget must be from the message cap (" +
                               sizeText(server.maxMessageBytes) + ") to 64GiB, not " +
                               sizeText(server.sendBudgetBytes));
    // The first check has held the cap to 1GiB, so doubling it cannot overflow.
    if (server.receiveBudgetBytes < 2 * server.maxMessageBytes ||
        server.receiveBudgetBytes > maxBudgetBytes)
        throw CommandLineError("--receive-budget must be from twice the message cap (" +
                               sizeText(2 * server.maxMessageBytes) + ") to 64GiB, not " +
                               sizeText(server.receiveBudgetBytes));
}

// Refuses only an empty value, as a script passes for an unset variable in quotes. Whether the
// file exists is not looked at here.
std::string checkedPath(std::string_view option, std::string_view path) {
    if (path.empty())
        throw CommandLineError(std::string(option) + " wants a path");
    return std::string(path);
}

// nullopt means "not one of these options" and lets the parser try the next branch;
// ServiceCommand::none is never returned.
std::optional<ServiceCommand> serviceCommand(std::string_view argument) {
    if (argument == "--install-service")
        return ServiceCommand::install;
    if (argument == "--uninstall-service")
        return ServiceCommand::uninstall;
    if (argument == "--service")
        return ServiceCommand::run;
    return std::nullopt;
}

std::optional<KeyCommand> keyCommand(std::string_view argument) {
    if (argument == "--add-device-key")
        return KeyCommand::add;
    if (argument == "--remove-device-key")
        return KeyCommand::remove;
    return std::nullopt;
}

// The name goes into the file, the log and --status as it is.
std::string checkedDeviceName(std::string_view option, std::string_view name) {
    if (!vesk::DeviceKeys::isWellFormedName(name))
        throw CommandLineError(std::string(option) + " wants a device name of 1 to " +
                               std::to_string(vesk::DeviceKeys::maxNameLength) +
                               " letters, digits, '.', '-' or '_', such as till-1");
    return std::string(name);
}

// The quoting that CommandLineToArgvW and the C runtime undo: backslashes
// are literal except before a quote, where each is doubled.
std::string quotedArgument(std::string_view argument) {
    // Without blanks or quotes the text needs no change, as backslashes in it are then literal. An
    // empty argument must still be quoted, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(argument);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // One backslash and then a quote become three backslashes and the quote: two stand for the
        // backslash, the third makes the quote literal. Before any other character the backslashes
        // go out in the number counted.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\').push_back(c);
        backslashes = 0;
    }
    // Backslashes at the end stand before the closing quote, so they are doubled too. Otherwise
    // "C:\my dir\" would turn that quote into a literal one and run on into the next argument.
    quoted.append(2 * backslashes, '\\').push_back('"');
    return quoted;
}

}  // namespace

// A repeated option overwrites its earlier value, except that origins add up and the key and
// service commands have rules of their own. Without withChannel the headless options match no
// branch and end as unknown arguments. --help and --version do not stop the loop, so a bad
// argument after them still throws.
CommandLine parseCommandLine(const std::vector<std::string_view>& arguments, bool withChannel) {
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // Steps i on to the value, so a branch must call it exactly once. argument is a copy made
        // before the step and still names the option in errors. The next argument is taken
        // whatever it looks like: "--tls-cert --tls-key" makes "--tls-key" the path.
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= arguments.size())
                throw CommandLineError(std::string(argument) + " wants a value");
            return arguments[++i];
        };
        if (argument == "--help" || argument == "-h")
            line.help = true;
        else if (argument == "--version")
            line.version = true;
        else if (argument == "--listen")
            line.server.listenAddress = checkedAddress(value());
        else if (argument == "--allow-origin")
            line.server.allowedOrigins.push_back(checkedOrigin(value()));
        else if (argument == "--max-message")
            line.server.maxMessageBytes = checkedSize(argument, value());
        else if (argument == "--send-budget")
            line.server.sendBudgetBytes = checkedSize(argument, value());
        else if (argument == "--receive-budget")
            line.server.receiveBudgetBytes = checkedSize(argument, value());
        else if (argument == "--device-keys") {
            const std::string_view path = value();
            if (path.empty())
                throw CommandLineError("--device-keys wants the path of a file");
            line.deviceKeysPath = std::string(path);
        } else if (argument == "--tls-cert")
            line.tlsCertificatePath = checkedPath(argument, value());
        else if (argument == "--tls-key")
            line.tlsKeyPath = checkedPath(argument, value());
        else if (argument == "--require-tls")
            line.server.requireTls = true;
        else if (argument == "--make-certificate" && withChannel)
            line.makeCertificateDir = checkedPath(argument, value());
        else if (const auto keys = keyCommand(argument); keys && withChannel) {
            // Even the same key command twice is refused: there is room for one device name, and
            // the second would replace the first.
            if (line.keyCommand != KeyCommand::none)
                throw CommandLineError("--add-device-key and --remove-device-key go one at a time");
            line.keyCommand = *keys;
            line.keyCommandDevice = checkedDeviceName(argument, value());
        } else if (argument == "--channel" && withChannel)
            line.channelPath = std::string(value());
        else if (argument == "--status" && withChannel)
            line.status = true;
        else if (argument == "--no-event-log" && withChannel)
            line.logEventValues = false;
        else if (const auto command = serviceCommand(argument); command && withChannel) {
            // The same service command given twice is harmless, since it takes no value; only two
            // different ones conflict.
            if (line.service != ServiceCommand::none && line.service != *command)
                throw CommandLineError(
                    "--service, --install-service and --uninstall-service go one at a time");
            line.service = *command;
        } else
            throw CommandLineError("unknown argument '" + std::string(argument) + "'");
    }
    if (line.status && line.service != ServiceCommand::none)
        throw CommandLineError("--status goes without the service commands");
    if (line.keyCommand != KeyCommand::none &&
        (line.status || line.service != ServiceCommand::none))
        throw CommandLineError(
            "--add-device-key and --remove-device-key go without --status and the service "
            "commands");
    // Unequal exactly when one of the two was given without the other.
    if (line.tlsCertificatePath.has_value() != line.tlsKeyPath.has_value())
        throw CommandLineError("--tls-cert and --tls-key go together");
    // The check above has made the pair complete or absent, so looking at the certificate alone is
    // enough.
    if (line.server.requireTls && !line.tlsCertificatePath)
        throw CommandLineError("--require-tls wants --tls-cert and --tls-key");
    if (line.makeCertificateDir && (line.status || line.service != ServiceCommand::none ||
                                    line.keyCommand != KeyCommand::none))
        throw CommandLineError(
            "--make-certificate goes without --status, the key and the service commands");
    checkLimits(line.server);
    return line;
}

// Picks the largest unit that divides bytes exactly and never rounds: 1536 MiB is no whole number
// of GiB and becomes "1536MiB", 1000 stays "1000". The comparison with the unit keeps 0 from
// becoming "0GiB".
std::string sizeText(std::size_t bytes) {
    if (bytes >= GiB && bytes % GiB == 0)
        return std::to_string(bytes / GiB) + "GiB";
    if (bytes >= MiB && bytes % MiB == 0)
        return std::to_string(bytes / MiB) + "MiB";
    if (bytes >= KiB && bytes % KiB == 0)
        return std::to_string(bytes / KiB) + "KiB";
    return std::to_string(bytes);
}

// The limits and defaults in this text are typed out, not taken from the constants or from
// ServerOptions, so a change there has to be made here too.
std::string relayOptionsHelp() {
    return "  --listen ADDRESS       listen on this address only, IPv4 or IPv6 (default 0.0.0.0;\n"
           "                         :: for every address of both)\n"
           "  --allow-origin ORIGIN  refuse browser pages from any other origin with 403\n"
           "                         (repeatable; requests without Origin always pass)\n"
           "  --max-message SIZE     close a device that sends a larger message with 1009\n"
           "                         (default 64MiB; 1KiB to 1GiB; SIZE in bytes, KiB, MiB, GiB)\n"
           "  --send-budget SIZE     most the relay holds unsent for all devices together\n"
           "                         (default 256MiB; at least --max-message)\n"
           "  --receive-budget SIZE  most it holds of messages still arriving, all together\n"
           "                         (default 256MiB; at least twice --max-message)\n"
           "  --device-keys FILE     admit only devices that present a key listed in FILE\n"
           "                         (NAME KEY lines) as ws://ADDRESS:3456/KEY; others get 401\n"
           "  --tls-cert FILE        serve wss:// beside ws:// with this PEM certificate\n"
           "                         (its chain after it) and the key of --tls-key FILE\n"
           "  --tls-key FILE         the certificate's private key (PEM, no passphrase)\n"
           "  --require-tls          refuse plain ws:// requests with 403\n"
           "  --version              print the version and exit\n"
           "  --help                 print this help and exit\n";
}

// A new relay option needs a line here as well, or an installed service would run without it. The
// program's path gets bare quotes and not quotedArgument, which is enough because a Windows file
// name cannot contain a quote. Paths in line are written as they stand, not made absolute.
std::string serviceCommandLine(std::string_view program, const CommandLine& line) {
    // The program's path is always quoted: an unquoted path with a space is
    // searched piece by piece ("C:\Program.exe" first).
    std::string command;
    // Its log is a file on disk: the events' values stay out of it.
    command.append("\"").append(program).append("\" --service --no-event-log");
    const auto add = [&](std::string_view option, std::string_view value) {
        command.append(" ").append(option).append(" ").append(quotedArgument(value));
    };
    if (line.channelPath)
        add("--channel", *line.channelPath);
    // Relay settings equal to the default are left out, so the service takes the default of the
    // program it starts.
    if (line.server.listenAddress != vesk::ServerOptions{}.listenAddress)
        add("--listen", line.server.listenAddress.to_string());
    for (const std::string& origin : line.server.allowedOrigins) add("--allow-origin", origin);
    const vesk::ServerOptions defaults;
    if (line.server.maxMessageBytes != defaults.maxMessageBytes)
        add("--max-message", sizeText(line.server.maxMessageBytes));
    // sizeText is exact, so the service parses the same sizes and they pass checkLimits again.
    if (line.server.sendBudgetBytes != defaults.sendBudgetBytes)
        add("--send-budget", sizeText(line.server.sendBudgetBytes));
    if (line.server.receiveBudgetBytes != defaults.receiveBudgetBytes)
        add("--receive-budget", sizeText(line.server.receiveBudgetBytes));
    if (line.deviceKeysPath)
        add("--device-keys", *line.deviceKeysPath);
    if (line.tlsCertificatePath)
        add("--tls-cert", *line.tlsCertificatePath);
    if (line.tlsKeyPath)
        add("--tls-key", *line.tlsKeyPath);
    if (line.server.requireTls)
        command.append(" --require-tls");
    return command;
}

}  // namespace marlinth
