// The headless executable as a service manager would run it.
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ui_peer.hpp"
#include "support/ws_peer.hpp"

extern char** environ;

namespace {
namespace json = boost::json;
using namespace marlinth::test;

std::string slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// marlinth-headless with its standard output and error in files.
class Headless {
public:
    Headless() {
        const std::string base =
            ::testing::TempDir() + "marlinth-headless-" + std::to_string(getpid());
        channel = base + ".sock";
        out = base + ".out";
        err = base + ".err";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string program = MARLINTH_HEADLESS_PATH;
        char* argv[] = {program.data(), const_cast<char*>("--channel"), channel.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&files);
    }
    ~Headless() {
        if (pid_ > 0)
            stop();
    }
    // SIGTERM, then the exit status (-1 if it did not end within 10 s).
    int stop() {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    // Waits until the standard error holds text.
    bool errorOutputHas(const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (slurp(err).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string channel, out, err;

private:
    pid_t pid_ = -1;
};

TEST(Headless, RelaysReportsAndKeepsStandardOutputForErrorLines) {
    Headless host;
    UiPeer ui(host.channel);
    ui.request("get_count");
    ASSERT_TRUE(ui.receive());  // the channel is up; the relay binds right after it
    std::optional<WsPeer> a;
    for (int i = 0; i < 200 && !a; ++i) {
        try {
            a.emplace(3456);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(a);
    WsPeer b(3456);
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":1}})"));
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":2}})"));

    a->sendText(R"({"event":"TICKET","data":{"table":4}})");
    EXPECT_EQ(b.receiveText(), R"({"event":"TICKET","data":{"table":4}})");
    b.sendText("not an envelope");
    EXPECT_TRUE(b.waitClosed());
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":1}})"));

    EXPECT_EQ(host.stop(), 0);
    const std::string out = slurp(host.out);
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const std::string err = slurp(host.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;  // two arrivals, one data line
    EXPECT_NE(err.find(") Connected!\n{\"table\":4}\n"), std::string::npos) << err;
    EXPECT_NE(access(host.channel.c_str(), F_OK), 0);  // the channel is cleaned up
}

TEST(Headless, TakenPortIsReportedAndCountsAreStillAnswered) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor other(context, {boost::asio::ip::make_address("0.0.0.0"), 3456});
    Headless host;
    ASSERT_TRUE(host.errorOutputHas(
        "the relay is not running: bind 0.0.0.0:3456: Address already in use\n"));
    UiPeer ui(host.channel);
    ui.request("get_count");
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"nodes":[]}})"));
    EXPECT_EQ(host.stop(), 0);
    EXPECT_EQ(slurp(host.out), "");
}

}  // namespace
