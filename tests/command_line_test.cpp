#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_line.hpp"

namespace {
using marlinth::CommandLine;
using marlinth::CommandLineError;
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
}

TEST(CommandLine, ReadsEveryOption) {
    const CommandLine line =
        parseCommandLine({"--listen", "::1", "--allow-origin", "http://till.local:8080",
                          "--channel", "/run/x.sock", "--allow-origin", "https://shop.example"},
                         true);
    EXPECT_TRUE(line.server.listenAddress.is_v6());
    EXPECT_EQ(line.server.listenAddress.to_string(), "::1");
    EXPECT_EQ(line.server.allowedOrigins,
              (std::vector<std::string>{"http://till.local:8080", "https://shop.example"}));
    EXPECT_EQ(line.channelPath, "/run/x.sock");
    EXPECT_TRUE(parseCommandLine({"--version"}, false).version);
    EXPECT_TRUE(parseCommandLine({"-h"}, false).help);
    EXPECT_EQ(
        parseCommandLine({"--listen", "192.168.1.10"}, false).server.listenAddress.to_string(),
        "192.168.1.10");
}

TEST(CommandLine, RefusesWhatItCannotFollow) {
    struct Case {
        const char* name;
        Arguments arguments;
        bool withChannel;
        std::string_view saying;  // part of the message
    };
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
        {"two service commands", {"--install-service", "--service"}, true, "one at a time"},
        {"status and service", {"--status", "--uninstall-service"}, true, "--status goes"},
    };
    for (const auto& [name, arguments, withChannel, saying] : cases) {
        SCOPED_TRACE(name);
        try {
            parseCommandLine(arguments, withChannel);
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
    EXPECT_EQ(parseCommandLine({"--service", "--service"}, true).service, ServiceCommand::run);
}

TEST(CommandLine, ServiceCommandLineQuotesAsWindowsReadsIt) {
    const std::string program = R"(C:\Program Files\Marlinth\marlinth-headless.exe)";
    const std::string prefix = '"' + program + R"(" --service)";
    EXPECT_EQ(serviceCommandLine(program, parseCommandLine({"--install-service"}, true)), prefix);
    EXPECT_EQ(
        serviceCommandLine(
            program, parseCommandLine({"--install-service", "--listen", "::", "--allow-origin",
                                       "http://till:8080", "--allow-origin", "https://a.b"},
                                      true)),
        prefix + " --listen :: --allow-origin http://till:8080 --allow-origin https://a.b");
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
        EXPECT_EQ(serviceCommandLine(program, parseCommandLine({"--channel", channel}, true)),
                  prefix + " --channel " + quoted);
    }
}

}  // namespace
