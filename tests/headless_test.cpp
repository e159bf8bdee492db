// The headless executable as a service manager would run it.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
        terminate();
        return wait();
    }
    void terminate() { kill(pid_, SIGTERM); }
    // The exit status (-1 if it did not end within 10 s).
    int wait() {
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

// The program run to its end with arguments: exit status, output, errors.
struct Finished {
    int status = -1;
    std::string out, err;
};
Finished runHeadless(std::vector<std::string> arguments) {
    const std::string base = ::testing::TempDir() + "marlinth-run-" + std::to_string(getpid());
    Finished run;
    const std::string out = base + ".out", err = base + ".err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = MARLINTH_HEADLESS_PATH;
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

// Connects a device to the host's relay, waiting for it to bind.
WsPeer deviceOf(Headless&) {
    for (int i = 0; i < 200; ++i) {
        try {
            return WsPeer(3456);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return WsPeer(3456);
}

TEST(Headless, SigtermSaysGoodbyeToEveryDeviceAfterWhatWasQueuedForIt) {
    Headless host;
    UiPeer ui(host.channel);
    ui.request("get_count");
    ASSERT_TRUE(ui.receive());
    auto sender = deviceOf(host);
    WsPeer slow(3456), fast(3456);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":)" +
                                            std::to_string(n) + "}}"));
    const std::string filler(1u << 20, 'x');
    std::vector<std::string> events;
    for (int i = 0; i < 12; ++i) {  // more than the slow reader's kernel buffers take
        events.push_back(R"({"event":"ORDER","data":[)" + std::to_string(i) + ",\"" + filler +
                         "\"]}");
        sender.sendText(events.back());
        ASSERT_EQ(fast.receiveText(), events.back());
    }

    host.terminate();
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"stopping","arguments":{"count":3}})"));
    for (const auto& event : events) {
        const auto received = slow.receiveText(10s);
        ASSERT_TRUE(received && *received == event);
    }
    for (auto* device : {&slow, &fast, &sender}) {
        EXPECT_TRUE(device->waitClosed());
        EXPECT_EQ(device->closeCode(), 1001);
    }
    for (int n = 2; n >= 0; --n)
        EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":)" +
                                            std::to_string(n) + "}}"));
    EXPECT_EQ(ui.receive(), std::nullopt);  // the channel closed last
    EXPECT_EQ(host.wait(), 0);
}

TEST(Headless, StatusListsEachDeviceOrSaysThatNoHostRuns) {
    const std::string nowhere = ::testing::TempDir() + "marlinth-nowhere.sock";
    const Finished none = runHeadless({"--status", "--channel", nowhere});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "No Marlinth host is running at " + nowhere + ".\n");

    Headless host;
    UiPeer ui(host.channel);
    ui.request("get_count");
    ASSERT_TRUE(ui.receive());
    auto a = deviceOf(host);
    WsPeer b(3456);
    a.sendText(R"({"event":"ORDER","data":1})");
    EXPECT_TRUE(b.receiveText());
    const Finished status = runHeadless({"--status", "--channel", host.channel});
    EXPECT_EQ(status.status, 0) << status.err;
    const std::regex device(
        "[0-9a-f-]{36}  127\\.0\\.0\\.1:[0-9]+  connected since "
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z  events in ([0-9]+), out "
        "([0-9]+)\n");
    std::smatch first, second;
    const std::string out = status.out;
    ASSERT_TRUE(std::regex_search(out, first, device)) << out;
    const std::string rest = first.suffix();
    ASSERT_TRUE(std::regex_search(rest, second, device)) << out;
    EXPECT_EQ(first[1].str() + "/" + first[2].str(), "1/0");
    EXPECT_EQ(second[1].str() + "/" + second[2].str(), "0/1");
    EXPECT_TRUE(out.ends_with("\n2 devices connected\n")) << out;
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
