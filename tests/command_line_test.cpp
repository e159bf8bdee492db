#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_line.hpp"

namespace {
using marlinth::CommandLine;
using marlinth::CommandLineError;
using marlinth::parseCommandLine;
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

}  // namespace
