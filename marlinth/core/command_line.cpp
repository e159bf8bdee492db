#include "core/command_line.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace marlinth {
namespace {

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// scheme://host[:port], the form of a browser's Origin header. A trailing
// slash or a path would never match what a browser sends, so it is refused
// here rather than silently letting no page in.
std::string checkedOrigin(std::string_view origin) {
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
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    // Windows' own parser takes "127.0.0.1:3456" and drops the port.
    const bool plainV4 = std::all_of(text.begin(), text.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (ec || (address.is_v4() && !plainV4))
        throw CommandLineError(
            "--listen wants an IPv4 or IPv6 address, such as 192.168.1.10 or "
            "::, not '" +
            std::string(text) + "'");
    return address;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& arguments, bool withChannel) {
    CommandLine line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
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
        else if (argument == "--channel" && withChannel)
            line.channelPath = std::string(value());
        else if (argument == "--status" && withChannel)
            line.status = true;
        else
            throw CommandLineError("unknown argument '" + std::string(argument) + "'");
    }
    return line;
}

std::string relayOptionsHelp() {
    return "  --listen ADDRESS       listen on this address only, IPv4 or IPv6 (default 0.0.0.0;\n"
           "                         :: for every address of both)\n"
           "  --allow-origin ORIGIN  refuse browser pages from any other origin with 403\n"
           "                         (repeatable; requests without Origin always pass)\n"
           "  --version              print the version and exit\n"
           "  --help                 print this help and exit\n";
}

}  // namespace marlinth
