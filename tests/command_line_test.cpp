/*
 * Hands parseCommandLine lists of arguments and checks either the CommandLine it returns or the
 * text of the CommandLineError it throws. The bool passed beside the arguments tells two programs
 * apart: with true the channel, service and key commands are read, with false the same words are
 * refused as unknown. Tables of cases cover sizes, key commands, refusals and quoting, each row
 * named in a trace so that a failure points at its input. The last test joins two functions: it
 * parses an install request and feeds the result to serviceCommandLine, whose text must start the
 * same relay again as a Windows service.
 */
#include "core/command_line.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {
using marlinth::CommandLine;
using marlinth::CommandLineError;
using marlinth::KeyCommand;
using marlinth::parseCommandLine;
using marlinth::ServiceCommand;
using marlinth::serviceCommandLine;
using Arguments = std::vector<std::string_view>;

TEST(CommandLine, DefaultsAreTheRelayAsDevicesKnowIt) {
    const CommandLine line = parseCommandLine({}, true);
    EXPECT_FALSE(line.help);
    EXPECT_FALSE(line.version);
    EXPECT_FALSE(line.channelPath);
    EXPECT_EQ(line.server.listenAddress.to_string(), "0.0.0.0");
    EXPECT_TRUE(line.server.allowedOrigins.empty());
    // The cap is 64 << 20 = 67108864 bytes and both budgets are four times that. The defaults
    // therefore meet the rules the refusals below rely on: a send budget of at least the cap, a
    // receive budget of at least twice the cap.
    EXPECT_EQ(line.server.maxMessageBytes, 64u << 20);
    EXPECT_EQ(line.server.sendBudgetBytes, 256u << 20);
    EXPECT_EQ(line.server.receiveBudgetBytes, 256u << 20);
    // Without --device-keys every device is admitted, as before keys existed.
    EXPECT_FALSE(line.deviceKeysPath);
    EXPECT_FALSE(line.server.deviceKeys);
    EXPECT_EQ(line.keyCommand, KeyCommand::none);
    // Without --tls-cert the port serves plain WebSocket only, as always.
    EXPECT_FALSE(line.tlsCertificatePath);
    EXPECT_FALSE(line.server.tls);
    EXPECT_FALSE(line.server.requireTls);
    EXPECT_FALSE(line.makeCertificateDir);
    // Run by hand, the relay logs every value it relays.
    EXPECT_TRUE(line.logEventValues);
}

// Each row lists all three sizes, so an option that is left out must keep its default and setting
// one size must not move another.
TEST(CommandLine, ReadsSizesInBytesKiBMiBAndGiB) {
    struct Case {
        Arguments arguments;
        std::size_t message, send, receive;
    };
    // Each unit is the one before times 1024, so GiB is 2^30. The largest expectation, 64 * GiB,
    // is 2^36 and needs a std::size_t wider than 32 bits.
    constexpr std::size_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;
    // Several rows sit exactly on a limit and must still pass: a receive budget of 2GiB is twice a
    // 1GiB cap, 2048 is twice 1KiB, and 64MiB to send equals the default cap. Moving a limit by
    // one byte inward would break them.
    const Case cases[] = {
        {{"--max-message", "512KiB"}, 512 * KiB, 256 * MiB, 256 * MiB},
        {{"--max-message", "1024"}, 1024, 256 * MiB, 256 * MiB},
        {{"--max-message", "1GiB", "--send-budget", "1GiB", "--receive-budget", "2GiB"},
         GiB,
         GiB,
         2 * GiB},
        {{"--send-budget", "64MiB", "--receive-budget", "128MiB"}, 64 * MiB, 64 * MiB, 128 * MiB},
        {{"--receive-budget", "64GiB"}, 64 * MiB, 256 * MiB, 64 * GiB},
        {{"--max-message", "1KiB", "--send-budget", "1KiB", "--receive-budget", "2048"},
         KiB,
         KiB,
         2 * KiB},
    };
    for (const auto& [arguments, message, send, receive] : cases) {
        // Reads the first two arguments, so a new row needs at least an option and its value.
        SCOPED_TRACE(std::string(arguments[0]) + " " + std::string(arguments[1]));
        for (const bool withChannel : {false, true}) {
            const CommandLine line = parseCommandLine(arguments, withChannel);
            EXPECT_EQ(line.server.maxMessageBytes, message);
            EXPECT_EQ(line.server.sendBudgetBytes, send);
            EXPECT_EQ(line.server.receiveBudgetBytes, receive);
        }
    }
}

// Options are given in mixed order, since none may depend on its place in the list.
TEST(CommandLine, ReadsEveryOption) {
    const CommandLine line =
        parseCommandLine({"--listen", "::1", "--allow-origin", "http://till.local:8080",
                          "--channel", "/run/x.sock", "--allow-origin", "https://shop.example"},
                         true);
    EXPECT_TRUE(line.server.listenAddress.is_v6());
    EXPECT_EQ(line.server.listenAddress.to_string(), "::1");
    // The two origins stand on either side of --channel: repeating --allow-origin adds to the
    // list, in the order given, where a plain overwrite would leave only the shop.
    EXPECT_EQ(line.server.allowedOrigins,
              (std::vector<std::string>{"http://till.local:8080", "https://shop.example"}));
    EXPECT_EQ(line.channelPath, "/run/x.sock");
    // "::" is the IPv6 wildcard and must pass as an address. The flag beside it takes no value, so
    // --listen must not be swallowed as one.
    EXPECT_FALSE(parseCommandLine({"--no-event-log", "--listen", "::"}, true).logEventValues);
    EXPECT_TRUE(parseCommandLine({"--version"}, false).version);
    EXPECT_TRUE(parseCommandLine({"-h"}, false).help);
    EXPECT_EQ(
        parseCommandLine({"--listen", "192.168.1.10"}, false).server.listenAddress.to_string(),
        "192.168.1.10");
}

// The key file is an option of both programs, while adding and removing keys is read only with the
// channel flag set; the refusals below hold the other half of that rule.
TEST(CommandLine, TakesTheKeyFileOnBothProgramsAndTheKeyCommandsOnTheHost) {
    for (const bool withChannel : {false, true}) {
        const CommandLine line =
            parseCommandLine({"--device-keys", "/etc/marlinth/keys"}, withChannel);
        EXPECT_EQ(line.deviceKeysPath, "/etc/marlinth/keys");
        EXPECT_FALSE(line.server.deviceKeys);  // the program reads the file, not the parser
        EXPECT_EQ(line.keyCommand, KeyCommand::none);
    }
    // The names use a letter, digit, hyphen, dot and underscore between them. In the last row
    // --device-keys comes along with --add-device-key: naming the file must not count as a second
    // command.
    const struct {
        Arguments arguments;
        KeyCommand command;
        const char* device;
    } cases[] = {
        {{"--add-device-key", "till-1"}, KeyCommand::add, "till-1"},
        {{"--remove-device-key", "tablet.2_b"}, KeyCommand::remove, "tablet.2_b"},
        {{"--device-keys", "k", "--add-device-key", "x"}, KeyCommand::add, "x"},
    };
    for (const auto& [arguments, command, device] : cases) {
        SCOPED_TRACE(device);
        const CommandLine line = parseCommandLine(arguments, true);
        EXPECT_EQ(line.keyCommand, command);
        EXPECT_EQ(line.keyCommandDevice, device);
    }
}

// Every row must throw CommandLineError with a message that contains the given fragment. Matching
// a fragment leaves the rest of the wording free, yet still proves that the right rule refused the
// input and, where the fragment quotes it, that the message shows the offending value.
TEST(CommandLine, RefusesWhatItCannotFollow) {
    // Declared before the table because a row keeps a string_view into it; a temporary string
    // there would be gone before the loop reads it.
    const std::string long65(65, 'n');
    struct Case {
        const char* name;
        Arguments arguments;
        bool withChannel;
        std::string_view saying;  // part of the message
    };
    // The size rows at the end depend on each other's defaults. With the cap at 64MiB, a 32MiB
    // send budget is too small, and 100MiB to receive falls short of 2 * 64 = 128MiB. Raising only
    // the cap to 256MiB still leaves the default send budget just large enough, but the receive
    // budget would have to be 512MiB, so that is the message expected. The twenty nines exceed
    // 2^64, about 1.8e19, and must be refused rather than wrap round to a small size.
    const Case cases[] = {
        {"unknown flag", {"--port", "80"}, true, "unknown argument '--port'"},
        {"channel on the window", {"--channel", "/tmp/x"}, false, "unknown argument '--channel'"},
        {"listen without value", {"--listen"}, true, "--listen wants a value"},
        {"host name", {"--listen", "till.local"}, true, "not 'till.local'"},
        {"address with port", {"--listen", "127.0.0.1:3456"}, true, "--listen wants"},
        {"origin without value", {"--allow-origin"}, true, "--allow-origin wants a value"},
        {"origin without scheme", {"--allow-origin", "till.local"}, true, "not 'till.local'"},
        {"origin with a slash", {"--allow-origin", "http://till.local/"}, true, "without a path"},
        {"origin with a path", {"--allow-origin", "http://a/b"}, true, "without a path"},
        {"origin without host", {"--allow-origin", "http://"}, true, "--allow-origin wants"},
        {"null origin", {"--allow-origin", "null"}, true, "--allow-origin wants"},
        {"service on the window", {"--install-service"}, false, "unknown argument"},
        {"event log option on the window", {"--no-event-log"}, false, "unknown argument"},
        {"two service commands", {"--install-service", "--service"}, true, "one at a time"},
        {"status and service", {"--status", "--uninstall-service"}, true, "--status goes"},
        {"keys without a file", {"--device-keys"}, false, "--device-keys wants a value"},
        {"keys in an empty path", {"--device-keys", ""}, true, "--device-keys wants the path"},
        {"key command on the window", {"--add-device-key", "a"}, false, "unknown argument"},
        {"removal on the window", {"--remove-device-key", "a"}, false, "unknown argument"},
        {"key command without a name", {"--add-device-key"}, true, "wants a value"},
        {"name with a blank", {"--add-device-key", "till 1"}, true, "wants a device name of 1"},
        {"empty name", {"--remove-device-key", ""}, true, "wants a device name"},
        {"name too long", {"--add-device-key", std::string_view(long65)}, true, "device name"},
        {"two key commands",
         {"--add-device-key", "a", "--remove-device-key", "b"},
         true,
         "one at a time"},
        {"key command and status", {"--status", "--add-device-key", "a"}, true, "go without"},
        {"key command and service", {"--remove-device-key", "a", "--service"}, true, "go without"},
        {"certificate without key", {"--tls-cert", "c.pem"}, false, "go together"},
        {"key without certificate", {"--tls-key", "k.pem"}, true, "go together"},
        {"certificate in an empty path", {"--tls-cert", ""}, true, "--tls-cert wants a path"},
        {"TLS required without one", {"--require-tls"}, false, "--require-tls wants --tls-cert"},
        {"certificate command on the window", {"--make-certificate", "d"}, false, "unknown"},
        {"certificate command and status",
         {"--make-certificate", "d", "--status"},
         true,
         "--make-certificate goes without"},
        {"size without value", {"--max-message"}, true, "--max-message wants a value"},
        {"size in words", {"--max-message", "big"}, true, "such as 64MiB, not 'big'"},
        {"size with a unit alone", {"--send-budget", "MiB"}, true, "--send-budget wants a size"},
        {"decimal unit", {"--max-message", "64MB"}, true, "not '64MB'"},
        {"fraction", {"--max-message", "1.5MiB"}, true, "not '1.5MiB'"},
        {"negative", {"--receive-budget", "-1"}, true, "--receive-budget wants a size"},
        {"past 64GiB", {"--receive-budget", "65GiB"}, true, "at most 64GiB, not '65GiB'"},
        {"digits past reason", {"--send-budget", "99999999999999999999"}, true, "wants a size"},
        {"message under 1KiB", {"--max-message", "1023"}, false, "from 1KiB to 1GiB, not 1023"},
        {"message over 1GiB", {"--max-message", "2GiB"}, false, "from 1KiB to 1GiB, not 2GiB"},
        {"send budget under the cap",
         {"--send-budget", "32MiB"},
         true,
         "--send-budget must be from the message cap (64MiB)"},
        {"receive budget under twice the cap",
         {"--receive-budget", "100MiB"},
         true,
         "--receive-budget must be from twice the message cap (128MiB) to 64GiB, not 100MiB"},
        {"cap raised past the default budgets",
         {"--max-message", "256MiB"},
         true,
         "--receive-budget must be from twice the message cap (512MiB)"},
    };
    for (const auto& [name, arguments, withChannel, saying] : cases) {
        SCOPED_TRACE(name);
        try {
            parseCommandLine(arguments, withChannel);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const CommandLineError& e) {
            EXPECT_NE(std::string(e.what()).find(saying), std::string::npos) << e.what();
        }
    }
}

TEST(CommandLine, ReadsTheServiceCommandsOnTheHost) {
    EXPECT_EQ(parseCommandLine({}, true).service, ServiceCommand::none);
    EXPECT_EQ(parseCommandLine({"--install-service", "--listen", "::1"}, true).service,
              ServiceCommand::install);
    EXPECT_EQ(parseCommandLine({"--uninstall-service"}, true).service, ServiceCommand::uninstall);
    // Repeating the same command is no conflict, whereas --install-service with --service is
    // refused above as two commands.
    EXPECT_EQ(parseCommandLine({"--service", "--service"}, true).service, ServiceCommand::run);
}

// The expected strings fix the order of the options as well as their quoting, whatever order they
// were parsed in. Changing the order in serviceCommandLine means changing the expectations here.
TEST(CommandLine, ServiceCommandLineQuotesAsWindowsReadsIt) {
    // The path holds a blank, so the program has to be quoted; unquoted, Windows would split it
    // after "Program".
    const std::string program = R"(C:\Program Files\Marlinth\marlinth-headless.exe)";
    // The service's log is a file on disk: never the events' values.
    const std::string prefix = '"' + program + R"(" --service --no-event-log)";
    // The install request itself must not be carried over: --service takes its place, or the
    // started service would try to install again.
    EXPECT_EQ(serviceCommandLine(program, parseCommandLine({"--install-service"}, true)), prefix);
    // Since the prefix already holds --no-event-log, giving it at install time must not write it
    // twice.
    EXPECT_EQ(serviceCommandLine(program,
                                 parseCommandLine({"--install-service", "--no-event-log"}, true)),
              prefix);
    EXPECT_EQ(
        serviceCommandLine(
            program, parseCommandLine({"--install-service", "--listen", "::", "--allow-origin",
                                       "http://till:8080", "--allow-origin", "https://a.b"},
                                      true)),
        prefix + " --listen :: --allow-origin http://till:8080 --allow-origin https://a.b");
    // Sizes are written back from their byte counts, not from the text given: 1048576 comes out as
    // 1MiB. The send budget of 256MiB equals the default and is left out, so only values that
    // differ appear.
    EXPECT_EQ(serviceCommandLine(
                  program, parseCommandLine({"--install-service", "--max-message", "1048576",
                                             "--receive-budget", "2GiB", "--send-budget", "256MiB"},
                                            true)),
              prefix + " --max-message 1MiB --receive-budget 2GiB");
    EXPECT_EQ(
        serviceCommandLine(program, parseCommandLine({"--install-service", "--device-keys",
                                                      R"(C:\ProgramData\Marlinth\my keys.txt)"},
                                                     true)),
        prefix + R"( --device-keys "C:\ProgramData\Marlinth\my keys.txt")");
    // Quoting is decided value by value: the certificate path has no blank and stays bare, the key
    // path has one and gets quotes.
    EXPECT_EQ(
        serviceCommandLine(
            program, parseCommandLine({"--install-service", "--tls-cert", R"(C:\certs\server.pem)",
                                       "--tls-key", R"(C:\certs\server key.pem)", "--require-tls"},
                                      true)),
        prefix + R"( --tls-cert C:\certs\server.pem --tls-key "C:\certs\server key.pem")"
                 " --require-tls");
    // Pairs of a raw value and its quoted form under the Windows argument rules, where backslashes
    // are special only before a quote. The pipe name keeps its backslashes as they are. In the
    // third row the last backslash is doubled, or it would escape the closing quote. In the fifth,
    // a backslash followed by a quote becomes three backslashes and a quote: two for the
    // backslash, one to escape the quote. The empty value needs a pair of quotes, or the argument
    // would vanish and --channel would have no value.
    const std::pair<const char*, const char*> channels[] = {
        {R"(\\.\pipe\shop)", R"(\\.\pipe\shop)"},
        {R"(\\.\pipe\my shop)", R"("\\.\pipe\my shop")"},
        {R"(C:\a b\)", R"("C:\a b\\")"},
        {R"(say "hi"\)", R"("say \"hi\"\\")"},
        {R"(x\"y)", R"("x\\\"y")"},
        {"", R"("")"},
    };
    for (const auto& [channel, quoted] : channels) {
        SCOPED_TRACE(channel);
        // No --install-service here, yet the prefix is the same: serviceCommandLine writes
        // --service whatever command was parsed.
        EXPECT_EQ(serviceCommandLine(program, parseCommandLine({"--channel", channel}, true)),
                  prefix + " --channel " + quoted);
    }
}

}  // namespace
