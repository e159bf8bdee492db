// The headless executable as a service manager would run it.
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_certificate.hpp"
#include "support/tls_peer.hpp"
#include "support/ui_peer.hpp"
#include "support/ws_peer.hpp"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the children the
// test's own environment.
extern char** environ;

namespace {
namespace json = boost::json;
using namespace marlinth::test;

std::string slurp(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so callers can poll a log that is not
    // there yet.
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// marlinth-headless with its standard output and error in files.
// Connects device on 3456 once the host listens there (within 4 s); false
// when it never did.
bool connectFirst(std::optional<WsPeer>& device) {
    for (int i = 0; i < 200 && !device; ++i) {
        try {
            // When the constructor throws because nothing listens yet, the optional stays empty
            // and the loop tries again.
            device.emplace(3456);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return device.has_value();
}

// One running host process, started by the constructor and ended by the destructor at the latest.
// The relay's port is fixed at 3456 and the file names depend only on the test's process id, so
// one host must be gone before the next one starts.
class Headless {
public:
    explicit Headless(std::vector<std::string> arguments = {}) {
        const std::string base =
            ::testing::TempDir() + "marlinth-headless-" + std::to_string(getpid());
        channel = base + ".sock";
        out = base + ".out";
        err = base + ".err";
        // These opens take place in the child, as its descriptors 1 and 2. O_TRUNC drops what an
        // earlier host of the same test process wrote, which errorOutputHas would otherwise find.
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string program = MARLINTH_HEADLESS_PATH;
        // The program's path goes first, as argv[0], then the channel, then what the caller asked
        // for.
        arguments.insert(arguments.begin(), {program, "--channel", channel});
        // The pointers lead into the strings of arguments, so they are collected after the insert
        // above, which moves those strings.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
    }
    ~Headless() {
        // pid_ is -1 once wait() has reaped the host, so a test that stopped it itself causes no
        // second signal here.
        if (pid_ > 0)
            stop();
    }
    // SIGTERM, then the exit status (-1 if it did not end within 10 s).
    int stop() {
        terminate();
        return wait();
    }
    // Only to be called while the host is not yet reaped: afterwards pid_ is -1, and kill() with
    // -1 signals every process that the user may signal.
    void terminate() { kill(pid_, SIGTERM); }
    void hangUp() { kill(pid_, SIGHUP); }
    // The exit status (-1 if it did not end within 10 s).
    int wait() {
        // 1000 polls 10 ms apart make the 10 s. WNOHANG lets waitpid return at once while the host
        // still runs.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the process id may be given to another process, so it is forgotten
                // at once.
                pid_ = -1;
                // Death by a signal counts as 128 plus its number, as in a shell: a host that
                // SIGTERM simply killed gives 143. A status of 0 thus shows that the host caught
                // the signal and ended by itself.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // SIGKILL cannot be caught, so the blocking waitpid after it returns, and the host has let
        // go of its port before the next test.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    // Waits until the standard error holds text.
    bool errorOutputHas(const std::string& text) {
        // Polls for 5 s and reads the whole file each time. The text may stand anywhere since the
        // host's start, so a caller that waits for something new needs words that were not logged
        // before.
        for (int i = 0; i < 500; ++i) {
            if (slurp(err).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string channel, out, err;

private:
    // -1 stands for no process to signal or to wait for.
    pid_t pid_ = -1;
};

TEST(Headless, RelaysReportsAndKeepsStandardOutputForErrorLines) {
    Headless host;
    UiPeer ui(host.channel);
    ui.request("get_count");
    ASSERT_TRUE(ui.receive());  // the channel is up; the relay binds right after it
    std::optional<WsPeer> a;
    // The channel's answer does not yet prove that the relay listens, so the first device retries;
    // the second can then connect directly.
    ASSERT_TRUE(connectFirst(a));
    WsPeer b(3456);
    // The answer to get_count was taken above, so these are the reports that the host sends
    // unasked, one for each arrival.
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":1}})"));
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":2}})"));

    a->sendText(R"({"event":"TICKET","data":{"table":4}})");
    EXPECT_EQ(b.receiveText(), R"({"event":"TICKET","data":{"table":4}})");
    // This is not JSON, so the relay closes the sender. It is also the one cause of an error line
    // in this test.
    b.sendText("not an envelope");
    EXPECT_TRUE(b.waitClosed());
    // Taking this report shows that the host has dealt with the departure before it is told to
    // stop.
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":1}})"));

    // stop() returns after the process has ended, so both files are complete when they are read.
    EXPECT_EQ(host.stop(), 0);
    const std::string out = slurp(host.out);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("Error: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const std::string err = slurp(host.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;  // two arrivals, one data line
    // The second arrival is followed directly by the value of "data" alone; the envelope around it
    // is not logged.
    EXPECT_NE(err.find(") Connected!\n{\"table\":4}\n"), std::string::npos) << err;
    // access() must fail, since a host that ended in order leaves no socket file behind.
    EXPECT_NE(access(host.channel.c_str(), F_OK), 0);  // the channel is cleaned up
}

// A large value is written to the log from where it lies, over several turns
// of the loop: whole, on its own line, before the lines logged after it.
TEST(Headless, ALargeValueIsLoggedWholeBeforeWhatFollowsIt) {
    Headless host;
    std::optional<WsPeer> a;
    ASSERT_TRUE(connectFirst(a));
    WsPeer b(3456);
    // 6 << 20 is 6291456 bytes.
    const std::string value(6 << 20, 'p');  // checked beside the loop, logged in slices
    const std::string large = R"({"event":"PRINT_DATA","data":")" + value + R"("})";
    a->sendText(large);
    // Sent without waiting for the large event, so that its short line could get ahead if the log
    // did not keep the order.
    a->sendText(R"({"event":"TICKET","data":{"table":4}})");
    EXPECT_TRUE(b.receiveText() == large);  // no megabytes in the failure
    EXPECT_EQ(b.receiveText(), R"({"event":"TICKET","data":{"table":4}})");
    // Waits for the last line while the host still runs, so the large value was written in normal
    // running and not just on the way out.
    EXPECT_TRUE(host.errorOutputHas("{\"table\":4}\n"));
    EXPECT_EQ(host.stop(), 0);
    const std::string err = slurp(host.err);
    // Finds the value only if it is unbroken, on a line of its own and followed at once by the
    // next one. A failure prints the size, not the megabytes.
    EXPECT_NE(err.find(") Connected!\n" + value + "\n{\"table\":4}\n"), std::string::npos)
        << err.size() << " bytes logged";
}

// A program run to its end with arguments, within seconds: exit status,
// output, errors.
struct Finished {
    // Stays -1 for a program that a signal ended, unlike Headless::wait(), which tells the signal.
    // No test expects -1, so such an end fails the caller's check.
    int status = -1;
    std::string out, err;
};
Finished runProgram(std::string program, std::vector<std::string> arguments, int seconds = 10) {
    // Successive runs use the same two files, each truncating them. The texts are therefore read
    // into the result before this returns, and runs must not overlap.
    const std::string base = ::testing::TempDir() + "marlinth-run-" + std::to_string(getpid());
    Finished run;
    const std::string out = base + ".out", err = base + ".err";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv points into program and arguments. Both are taken by value, so they are this function's
    // own and outlive the spawn.
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    bool ended = false;
    // A hundred polls a second: the usual 10 seconds allow 1000 of them.
    for (int i = 0; i < seconds * 100 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Fails the test but goes on, so that the caller still gets whatever the program printed
    // before it was killed.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << program << " did not end within " << seconds << " s";
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}
Finished runHeadless(std::vector<std::string> arguments) {
    // For calls that end by themselves, such as --status, the key commands or a refused start. A
    // host that kept running would be killed after 10 s and fail the test.
    return runProgram(MARLINTH_HEADLESS_PATH, std::move(arguments));
}

// Connects a device to the host's relay, waiting for it to bind.
WsPeer deviceOf(Headless&, const PeerOptions& options = {}) {
    // The host is taken only to make the caller have one; the port is the same for all. The tries
    // spread over about 4 s.
    for (int i = 0; i < 200; ++i) {
        try {
            return WsPeer(3456, options);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // A last try outside the catch, so that its exception reaches the test and says why no device
    // could connect.
    return WsPeer(3456, options);
}

TEST(Headless, SigtermSaysGoodbyeToEveryDeviceAfterWhatWasQueuedForIt) {
    Headless host;
    UiPeer ui(host.channel);
    ui.request("get_count");
    ASSERT_TRUE(ui.receive());
    auto sender = deviceOf(host);
    // slow reads nothing until the host has been told to stop, while fast takes each event as it
    // comes.
    WsPeer slow(3456), fast(3456);
    // Takes the three arrival reports, so that the next message on the channel is the one about
    // stopping.
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":)" +
                                            std::to_string(n) + "}}"));
    const std::string filler(1u << 20, 'x');
    std::vector<std::string> events;
    for (int i = 0; i < 12; ++i) {  // more than the slow reader's kernel buffers take
        events.push_back(R"({"event":"ORDER","data":[)" + std::to_string(i) + ",\"" + filler +
                         "\"]}");
        sender.sendText(events.back());
        // Once fast has an event, the relay has taken it from the sender. The SIGTERM below can
        // therefore not overtake events that are still on their way in.
        ASSERT_EQ(fast.receiveText(), events.back());
    }

    host.terminate();
    // The report comes first and counts the devices that are connected at that moment, before any
    // of them is closed.
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"stopping","arguments":{"count":3}})"));
    // Only now does slow read. It must get all twelve events in order before its close, and the
    // bare comparison keeps megabytes out of a failure.
    for (const auto& event : events) {
        const auto received = slow.receiveText(10s);
        ASSERT_TRUE(received && *received == event);
    }
    // 1001 is the status for an endpoint that is going away. It must reach the idle readers and
    // the sender alike.
    for (auto* device : {&slow, &fast, &sender}) {
        EXPECT_TRUE(device->waitClosed());
        EXPECT_EQ(device->closeCode(), 1001);
    }
    // The departures are still reported one by one, 2, 1 and 0, so the channel must outlive the
    // devices.
    for (int n = 2; n >= 0; --n)
        EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"count":)" +
                                            std::to_string(n) + "}}"));
    EXPECT_EQ(ui.receive(), std::nullopt);  // the channel closed last
    // wait() and not stop(), as SIGTERM was sent above.
    EXPECT_EQ(host.wait(), 0);
}

TEST(Headless, StatusListsEachDeviceOrSaysThatNoHostRuns) {
    // No host of these tests uses this path, so the query must find nobody. That gives status 1,
    // apart from the 2 for options or files that cannot be used.
    const std::string nowhere = ::testing::TempDir() + "marlinth-nowhere.sock";
    const Finished none = runHeadless({"--status", "--channel", nowhere});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "No Marlinth host is running at " + nowhere + ".\n");

    Headless host;
    UiPeer ui(host.channel);
    ui.request("get_count");
    ASSERT_TRUE(ui.receive());
    // The order of connecting matters: the list is expected to show a first and b second.
    auto a = deviceOf(host);
    WsPeer b(3456);
    a.sendText(R"({"event":"ORDER","data":1})");
    // Waits until the event has been relayed, so that the counts asked for next include it.
    EXPECT_TRUE(b.receiveText());
    const Finished status = runHeadless({"--status", "--channel", host.channel});
    EXPECT_EQ(status.status, 0) << status.err;
    // Id, address with port, and time in UTC; the two groups catch the counts of events in and
    // out.
    const std::regex device(
        "[0-9a-f-]{36}  127\\.0\\.0\\.1:[0-9]+  connected since "
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z  events in ([0-9]+), out "
        "([0-9]+)\n");
    std::smatch first, second;
    const std::string out = status.out;
    ASSERT_TRUE(std::regex_search(out, first, device)) << out;
    // An smatch keeps iterators into the text that was searched, so the rest after the first
    // device needs a string of its own that lives on.
    const std::string rest = first.suffix();
    ASSERT_TRUE(std::regex_search(rest, second, device)) << out;
    // a sent one event and received none; for b it is the other way round.
    EXPECT_EQ(first[1].str() + "/" + first[2].str(), "1/0");
    EXPECT_EQ(second[1].str() + "/" + second[2].str(), "0/1");
    EXPECT_TRUE(out.ends_with("\n2 devices connected\n")) << out;
}

TEST(Headless, TakenPortIsReportedAndCountsAreStillAnswered) {
    boost::asio::io_context context;
    // Opened before the host starts, so that the port is already taken when the relay tries to
    // bind it.
    boost::asio::ip::tcp::acceptor other(context, {boost::asio::ip::make_address("0.0.0.0"), 3456});
    Headless host;
    ASSERT_TRUE(host.errorOutputHas(
        "the relay is not running: bind 0.0.0.0:3456: Address already in use\n"));
    UiPeer ui(host.channel);
    ui.request("get_count");
    // Without a relay there are no devices, but the channel still answers, and with an empty list
    // instead of an error.
    EXPECT_EQ(ui.receive(), json::parse(R"({"name":"new_count","arguments":{"nodes":[]}})"));
    EXPECT_EQ(host.stop(), 0);
    // The failed bind is reported on the standard error only.
    EXPECT_EQ(slurp(host.out), "");
}

// Keys that must never show in what the relay logs or prints.
const std::string tillKey = "TillKey-0123456789abcdefghijklmnopqrstuv";
const std::string tabletKey = "TabletKey_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
// No usable key file in these tests lists this one, so a device that shows it must be refused.
const std::string printerKey = "PrinterKey-zyxwvutsrqponmlkjihgfedcba987";

// The test's key file, written anew with text and mode.
std::string keyFile(const std::string& text, mode_t mode = 0640) {
    // Each call of one test process writes the same path. A test can thus change the file under a
    // running host and then send SIGHUP.
    const std::string path = ::testing::TempDir() + "marlinth-keys-" + std::to_string(getpid());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // anyone is told to read it.
    std::ofstream(path, std::ios::trunc) << text;
    // Set explicitly, since the umask limits the mode of a new file and an existing file keeps the
    // one it had.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
}

void expectNoKeyIn(const std::string& text, std::initializer_list<std::string> keys) {
    for (const auto& key : keys) EXPECT_EQ(text.find(key), std::string::npos) << text;
}

bool refused401(const std::string& target) {
    // Sends the upgrade by hand to see the plain HTTP answer. It does not retry, so the relay must
    // already be listening.
    return rawExchange(3456, upgradeRequest(target)).starts_with("HTTP/1.1 401 ");
}

// The host's answer to get_count, past the count reports before it.
json::array nodesOf(UiPeer& ui) {
    ui.request("get_count");
    // Reports such as {"count":1} may wait in front of the answer; only the answer has "nodes".
    // After 20 other messages the search gives up.
    for (int i = 0; i < 20; ++i) {
        const auto message = ui.receive();
        if (!message)
            break;
        if (const auto* nodes = message->at("arguments").as_object().if_contains("nodes"))
            return nodes->as_array();
    }
    // The empty list returned after this lets the caller go on to its own checks, with the cause
    // already recorded.
    ADD_FAILURE() << "no answer to get_count";
    return {};
}

// The arguments that the systemd unit gives the program, but its channel,
// which the test's own replaces.
std::vector<std::string> unitArguments() {
    std::istringstream unit(slurp(MARLINTH_UNIT_PATH));
    std::vector<std::string> arguments;
    for (std::string line; std::getline(unit, line);) {
        if (!line.starts_with("ExecStart="))
            continue;
        // Cut at the first equals sign, so arguments that contain one themselves stay whole.
        std::istringstream words(line.substr(line.find('=') + 1));
        std::string word;
        words >> word;  // the program's installed path
        while (words >> word) {
            // Drops the option together with the word after it: from "program --channel path
            // --other" only "--other" remains. Words are split at blanks alone, without regard to
            // quotes.
            if (word == "--channel")
                words >> word;
            else
                arguments.push_back(word);
        }
    }
    // An unreadable unit file would give no arguments, and the case for the unit would then
    // silently run the host as by hand.
    EXPECT_FALSE(arguments.empty()) << MARLINTH_UNIT_PATH;
    return arguments;
}

// Run by hand it logs every relayed value; as the unit runs it, whose log the
// journal keeps on disk, it logs the arrivals and the errors but no value.
TEST(Headless, TheServiceAsTheUnitRunsItLogsArrivalsAndErrorsButNoValue) {
    const std::string marker = "card-4242-Jane-Doe";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        bool logsValues;
    } cases[] = {
        {"by hand", {}, true},
        {"as the unit runs it", unitArguments(), false},
    };
    for (const auto& [name, arguments, logsValues] : cases) {
        SCOPED_TRACE(name);
        // Made anew for each case and destroyed at its end, which frees the port and the files for
        // the next.
        Headless host(arguments);
        UiPeer ui(host.channel);
        nodesOf(ui);  // the channel is up; the relay binds right after it
        auto till = deviceOf(host);
        WsPeer kitchen(3456);
        const std::string event =
            R"({"event":"PAYMENT_RECORD","data":{"card":")" + marker + R"(","total":12}})";
        till.sendText(event);
        EXPECT_EQ(kitchen.receiveText(), event);
        // The marker is in the refused text too, so the checks below also catch an error line that
        // quotes what a device sent.
        kitchen.sendText("not an envelope " + marker);
        EXPECT_TRUE(kitchen.waitClosed());
        EXPECT_EQ(host.stop(), 0);

        const std::string err = slurp(host.err), out = slurp(host.out);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_TRUE(out.starts_with("Error: ")) << out;
        // Counts the arrivals, since both devices must be logged whether or not the values are.
        const std::regex connected("Client\\([0-9a-f-]{36}\\) Connected!\n");
        EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), connected),
                                std::sregex_iterator()),
                  2)
            << err;
        // Compares two truths: by hand the value must be in the log, as the unit runs it the value
        // must be absent.
        EXPECT_EQ(err.find(marker) != std::string::npos, logsValues) << err;
        EXPECT_EQ(out.find(marker), std::string::npos) << out;
    }
}

TEST(Headless, WithDeviceKeysOnlyListedDevicesConnectEachShownByItsName) {
    // The file also holds a line that starts with a hash sign and lists no device.
    const std::string keys =
        keyFile("# the shop\ntill-1 " + tillKey + "\ntablet-2 " + tabletKey + "\n");
    Headless host({"--listen", "127.0.0.1", "--device-keys", keys});
    UiPeer ui(host.channel);
    nodesOf(ui);  // the channel is up; the relay binds right after it
    auto till = deviceOf(host, {.target = "/" + tillKey});
    // The till shows its key as the path, the tablet in a header; both ways must admit.
    WsPeer tablet(3456, {.headers = {{"Authorization", "Bearer " + tabletKey}}});
    till.sendText(R"({"event":"ORDER","data":{"table":4}})");
    EXPECT_EQ(tablet.receiveText(), R"({"event":"ORDER","data":{"table":4}})");
    tablet.sendText(R"({"event":"TICKET","data":1})");
    EXPECT_EQ(till.receiveText(), R"({"event":"TICKET","data":1})");
    // No key, a key not listed, and a listed key with one character too many, which a comparison
    // of prefixes would let in.
    for (const std::string& target :
         {std::string("/"), "/" + printerKey, "/?key=" + tillKey + "x"}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(refused401(target));
    }

    const auto nodes = nodesOf(ui);
    ASSERT_EQ(nodes.size(), 2u);
    // The names come from the key file, and the nodes stand in the order in which the devices
    // connected.
    EXPECT_EQ(nodes[0].at("name"), "till-1");
    EXPECT_EQ(nodes[1].at("name"), "tablet-2");
    const Finished status = runHeadless({"--status", "--channel", host.channel});
    EXPECT_EQ(status.status, 0) << status.err;
    // regex_match wants the whole output to fit, so an extra line or one that is missing fails.
    const std::regex lines(
        "[0-9a-f-]{36}  till-1  127\\.0\\.0\\.1:[0-9]+  connected since [^\n]+\n"
        "[0-9a-f-]{36}  tablet-2  127\\.0\\.0\\.1:[0-9]+  connected since [^\n]+\n"
        "2 devices connected\n");
    EXPECT_TRUE(std::regex_match(status.out, lines)) << status.out;

    EXPECT_EQ(host.stop(), 0);
    // The refused key is looked for as well, since a log of refusals could give it away just as
    // easily.
    for (const auto& text : {slurp(host.err), slurp(host.out), status.out, status.err})
        expectNoKeyIn(text, {tillKey, tabletKey, printerKey});
}

TEST(Headless, ReloadAdmitsAddedDevicesAndClosesRemovedOnes) {
    const std::string keys = keyFile("till-1 " + tillKey + "\ntablet-2 " + tabletKey + "\n");
    Headless host({"--listen", "127.0.0.1", "--device-keys", keys});
    UiPeer ui(host.channel);
    nodesOf(ui);
    auto till = deviceOf(host, {.target = "/" + tillKey});
    // A third way to show the key, as a query parameter.
    WsPeer tablet(3456, {.target = "/?key=" + tabletKey});

    // Another process changes the file. The running relay learns of it only through the SIGHUP
    // further down.
    const Finished added = runHeadless({"--add-device-key", "printer-3", "--device-keys", keys});
    ASSERT_EQ(added.status, 0) << added.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(added.out, found, std::regex("Its key: ([A-Za-z0-9_-]{43})\n")));
    const std::string addedKey = found[1];
    EXPECT_TRUE(refused401("/" + addedKey));  // not before the relay reads the file again
    host.hangUp();
    // Waits for the reload to be logged before connecting, as kill() returns without waiting for
    // the host to act.
    ASSERT_TRUE(host.errorOutputHas("device keys reloaded: 3 keys\n"));
    WsPeer printer(3456, {.target = "/" + addedKey});

    const Finished removed =
        runHeadless({"--remove-device-key", "tablet-2", "--device-keys", keys});
    ASSERT_EQ(removed.status, 0) << removed.err;
    host.hangUp();
    // The tablet did nothing itself: the reload without its key must close the open connection,
    // with 1008, the status for a breach of policy.
    EXPECT_TRUE(tablet.waitClosed());
    EXPECT_EQ(tablet.closeCode(), 1008);
    ASSERT_TRUE(host.errorOutputHas("device keys reloaded: 2 keys\n"));
    // Both remaining connections were open across a reload and must still relay, in both
    // directions.
    till.sendText(R"({"event":"TICKET","data":7})");
    EXPECT_EQ(printer.receiveText(), R"({"event":"TICKET","data":7})");
    printer.sendText(R"({"event":"PRINT_DATA","data":8})");
    EXPECT_EQ(till.receiveText(), R"({"event":"PRINT_DATA","data":8})");
    EXPECT_TRUE(refused401("/" + tabletKey));
    const auto nodes = nodesOf(ui);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].at("name"), "till-1");
    EXPECT_EQ(nodes[1].at("name"), "printer-3");

    EXPECT_EQ(host.stop(), 0);
    for (const auto& text : {slurp(host.err), slurp(host.out)})
        expectNoKeyIn(text, {tillKey, tabletKey, addedKey});
}

TEST(Headless, ReloadOfAnUnusableKeyFileKeepsTheKeysAndLogsWhy) {
    const std::string listed = "till-1 " + tillKey + "\ntablet-2 " + tabletKey + "\n";
    const std::string keys = keyFile(listed);
    Headless host({"--listen", "127.0.0.1", "--device-keys", keys});
    UiPeer ui(host.channel);
    nodesOf(ui);
    auto till = deviceOf(host, {.target = "/" + tillKey});
    WsPeer tablet(3456, {.target = "/" + tabletKey});

    // The start of the line that each failed reload must log. It names the 2 keys from the start,
    // whatever the file holds by then.
    const std::string kept = "device keys not reloaded, the relay keeps its 2 keys: ";
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        std::string logged;
    } cases[] = {
        // Without tablet-2: were it taken, the tablet would be closed.
        {"a key pasted alone", "till-1 " + tillKey + "\n" + printerKey + "\n", 0640,
         kept + keys + ":2: a line wants a device name and its key; this one has one word\n"},
        {"open to others", listed, 0604, kept + keys + " is open to other users (mode 0604)"},
        {"gone", "", 0, kept + "cannot read " + keys + ": No such file or directory\n"},
    };
    for (const auto& [name, text, mode, logged] : cases) {
        // A mode of 0 stands for no file at all, in which case it is removed.
        SCOPED_TRACE(name);
        if (mode)
            keyFile(text, mode);
        else
            std::remove(keys.c_str());
        host.hangUp();
        // The three expected texts differ, so none is satisfied by the line of an earlier case
        // still in the log.
        EXPECT_TRUE(host.errorOutputHas(logged)) << slurp(host.err);
        // Passes only if both old connections are still open after the failed reload.
        till.sendText(R"({"event":"ORDER","data":2})");
        EXPECT_EQ(tablet.receiveText(), R"({"event":"ORDER","data":2})");
        WsPeer(3456, {.target = "/" + tabletKey}).close();  // still admitted
        // The first case writes this key into the file, but the file was rejected as a whole, so
        // it admits nobody.
        EXPECT_TRUE(refused401("/" + printerKey));
    }
    EXPECT_EQ(host.stop(), 0);
    for (const auto& text : {slurp(host.err), slurp(host.out)})
        expectNoKeyIn(text, {tillKey, tabletKey, printerKey});
}

TEST(Headless, SighupWithoutDeviceKeysOnlySaysThereIsNothingToReload) {
    Headless host;
    UiPeer ui(host.channel);
    nodesOf(ui);
    auto a = deviceOf(host);
    WsPeer b(3456);
    // SIGHUP ends a process that does not deal with it, so the relaying below also shows that the
    // host lives on.
    host.hangUp();
    EXPECT_TRUE(host.errorOutputHas(
        "nothing to reload: the relay was started without --device-keys and --tls-cert\n"));
    a.sendText(R"({"event":"ORDER","data":3})");
    EXPECT_EQ(b.receiveText(), R"({"event":"ORDER","data":3})");
    // Without a key file there is no name to give, so the member is left out and not sent empty.
    EXPECT_FALSE(nodesOf(ui).at(0).as_object().contains("name"));
    EXPECT_EQ(host.stop(), 0);
}

TEST(Headless, AnUnusableKeyFileAtStartEndsTheProgramWithStatus2) {
    // The path that keyFile() writes, so the cases below can create the file there or remove it.
    const std::string path = ::testing::TempDir() + "marlinth-keys-" + std::to_string(getpid());
    const struct {
        const char* name;
        std::string text;
        mode_t mode;
        std::string said;
    } cases[] = {
        {"missing", "", 0, "cannot read " + path + ": No such file or directory"},
        {"a key pasted alone", printerKey + "\n", 0640,
         path + ":1: a line wants a device name and its key; this one has one word"},
        {"open to others", "till-1 " + tillKey + "\n", 0644,
         path +
             " is open to other users (mode 0644), but device keys must be for its owner and "
             "group only; mend it with: chmod o-rwx " +
             path},
    };
    for (const auto& [name, text, mode, said] : cases) {
        SCOPED_TRACE(name);
        if (mode)
            keyFile(text, mode);
        else
            std::remove(path.c_str());
        const Finished run =
            runHeadless({"--device-keys", path, "--listen", "127.0.0.1", "--channel",
                         ::testing::TempDir() + "marlinth-unused.sock"});
        // An unusable file must end the start instead of admitting every device. The whole
        // standard error is compared, so nothing else may be said.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "marlinth-headless: " + said + "\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST(Headless, KeyCommandsSayWhatToDoNextOrWhyNot) {
    // A folder that is not there yet, as /etc/marlinth on a build of one's own.
    const std::string folder =
        ::testing::TempDir() + "marlinth-new-keys-" + std::to_string(getpid());
    const std::string path = folder + "/device-keys";
    // Clears what a run that broke off may have left behind. rmdir removes only an empty folder,
    // so the file goes first.
    std::remove(path.c_str());
    rmdir(folder.c_str());
    const Finished added = runHeadless({"--add-device-key", "till-1", "--device-keys", path});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "");
    std::smatch found;
    // Group 1 is the optional line about the installed service, 2 the key, 3 the host in the URL
    // and 4 the key in the URL.
    const std::regex answer(
        "Made the folder [^\n]+\\.\n(The installed service reads it [^\n]+\n)?"
        "Added the device till-1 to [^\n]+\\.\n"
        "Its key: ([A-Za-z0-9_-]{43})\n"
        // Listening on 0.0.0.0 by default, the relay is reached at an IPv4 address.
        "Its URL: ws://([0-9.]+|ADDRESS):3456/([A-Za-z0-9_-]{43})[^\n]*\n"
        "Keys are not on yet: no relay uses [^\n]+\\. Once every device has its key, start the "
        "relay with --device-keys [^\n]+ \\(for the service, add it to its ExecStart with "
        "systemctl edit marlinth-headless, then systemctl restart marlinth-headless\\); until "
        "then it admits every device\\.\n");
    ASSERT_TRUE(std::regex_match(added.out, found, answer)) << added.out;
    const std::string key = found[2];
    EXPECT_EQ(found[4], key);
    // A loopback address would be of no use to a device on another machine.
    EXPECT_FALSE(found[3].str().starts_with("127.")) << found[3];
    // The pattern above accepts any path, so the real one is checked here.
    EXPECT_NE(added.out.find("Added the device till-1 to " + path + ".\n"), std::string::npos);
    EXPECT_NE(added.out.find("no relay uses " + path + ". "), std::string::npos);
    EXPECT_EQ(slurp(path), "till-1 " + key + "\n");
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask removes the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The folder as the package makes /etc/marlinth; its group the service's
    // where this machine has it, and the file's too.
    struct stat made {};
    ASSERT_EQ(stat(folder.c_str(), &made), 0);
    // The leading 2 is the setgid bit: files made in the folder take over its group.
    EXPECT_EQ(made.st_mode & 07777, 02750u);
    // Null where the machine has no such group; the folder then has the group of the process that
    // made it.
    const group* service = getgrnam("marlinth");
    EXPECT_EQ(made.st_gid, service ? service->gr_gid : getegid());
    EXPECT_EQ(status.st_gid, made.st_gid);
    EXPECT_EQ(found[1].matched, service == nullptr) << added.out;

    // A file that was there may be one that a relay uses, or not.
    const Finished second = runHeadless({"--add-device-key", "till-2", "--device-keys", path});
    // The folder and the file exist now, so the answer must begin with the added device and not
    // with a new folder.
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.out.starts_with("Added the device till-2 to " + path + ".\n")) << second.out;
    EXPECT_TRUE(second.out.ends_with(
        "A relay started with --device-keys " + path +
        " admits it once it reads the file again: systemctl reload marlinth-headless (or kill "
        "-HUP the marlinth-headless process).\nOne started without it admits every device: "
        "once every device has its key, start it with --device-keys " +
        path +
        " (for the service, add it to its ExecStart with systemctl edit marlinth-headless, then "
        "systemctl restart marlinth-headless).\n"))
        << second.out;
    // Leaves till-1 as the only line, which each refusal below must find unchanged.
    ASSERT_EQ(runHeadless({"--remove-device-key", "till-2", "--device-keys", path}).status, 0);

    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string said;
    } refusals[] = {
        {"listed already",
         {"--add-device-key", "till-1", "--device-keys", path},
         "till-1 is listed in " + path + " already\n"},
        {"not listed",
         {"--remove-device-key", "till-2", "--device-keys", path},
         "till-2 is not listed in " + path + "\n"},
        {"no file",
         {"--remove-device-key", "till-1", "--device-keys", path + ".none"},
         "cannot read " + path + ".none: No such file or directory\n"},
        {"malformed name",
         {"--add-device-key", "till 1", "--device-keys", path},
         "--add-device-key wants a device name of 1 to 64 letters"},
        {"with --status",
         {"--status", "--remove-device-key", "till-1"},
         "--add-device-key and --remove-device-key go without --status"},
    };
    for (const auto& [name, arguments, said] : refusals) {
        SCOPED_TRACE(name);
        const Finished run = runHeadless(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(run.err.starts_with("marlinth-headless: " + said)) << run.err;
        EXPECT_EQ(run.out, "");
        expectNoKeyIn(run.err, {key});
        // A refused command must not have touched the file, not even to write it anew with other
        // content.
        EXPECT_EQ(slurp(path), "till-1 " + key + "\n");
    }

    const Finished removed = runHeadless({"--remove-device-key", "till-1", "--device-keys", path});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "Removed the device till-1 from " + path +
                  ".\nThe running relay closes its connection once it reads the file again: "
                  "systemctl reload marlinth-headless (or kill -HUP the marlinth-headless "
                  "process).\n");
    // Removing the last device leaves an empty file in place.
    EXPECT_EQ(slurp(path), "");

    // A relay that listens on one address is reached there.
    const std::pair<std::string, std::string> listening[] = {{"192.0.2.7", "192.0.2.7"},
                                                             {"::1", "[::1]"}};
    for (const auto& [address, shown] : listening) {
        SCOPED_TRACE(address);
        const Finished run =
            runHeadless({"--add-device-key", "kiosk", "--listen", address, "--device-keys", path});
        EXPECT_EQ(run.status, 0) << run.err;
        std::smatch url;
        ASSERT_TRUE(std::regex_search(run.out, url, std::regex("Its URL: ([^\n]*)\n"))) << run.out;
        // The file was empty, so its line starts with "kiosk ": 6 characters, then the 43 of the
        // key.
        const std::string kiosk = slurp(path).substr(6, 43);
        EXPECT_EQ(url[1], "ws://" + shown + ":3456/" + kiosk);
        // Empties the file again for the next address, whose key is read from the same place.
        EXPECT_EQ(runHeadless({"--remove-device-key", "kiosk", "--device-keys", path}).status, 0);
    }
    std::remove(path.c_str());
    rmdir(folder.c_str());
}

// The shop's own certificate, made by the program, served beside plain
// WebSocket, and taken anew on SIGHUP; files it cannot use change nothing.
TEST(Headless, WssBesideWsWithTheMadeCertificateRenewedOnSighup) {
    const std::string dir = ::testing::TempDir() + "marlinth-tls-" + std::to_string(getpid());
    const Finished made = runHeadless({"--make-certificate", dir});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string certificate = dir + "/server.pem", key = dir + "/server-key.pem";
    EXPECT_NE(
        made.out.find("Start the relay with: --tls-cert " + certificate + " --tls-key " + key),
        std::string::npos)
        << made.out;
    // Trusts the authority and not the server's certificate itself. The same context serves all
    // three TLS devices, so it must also accept the renewed certificate.
    auto trusting = trustingContext(slurp(dir + "/ca.pem"));
    Headless host({"--listen", "127.0.0.1", "--tls-cert", certificate, "--tls-key", key});
    // Plain and TLS devices use the same port, and events must pass between the two kinds.
    auto plain = deviceOf(host);
    TlsPeer secure(3456, trusting);
    secure.sendText(R"({"event":"ORDER","data":1})");
    EXPECT_EQ(plain.receiveText(), R"({"event":"ORDER","data":1})");

    // Renewed under the same authority: devices trust it as they are.
    ASSERT_EQ(runHeadless({"--make-certificate", dir}).status, 0);
    host.hangUp();
    ASSERT_TRUE(host.errorOutputHas("TLS certificate reloaded from " + certificate +
                                    ": new connections use it, open ones go on\n"));
    TlsPeer renewed(3456, trusting);
    renewed.sendText(R"({"event":"ORDER","data":2})");
    // This connection was made under the old certificate and must have survived the reload.
    EXPECT_EQ(secure.receiveText(), R"({"event":"ORDER","data":2})");
    EXPECT_EQ(plain.receiveText(), R"({"event":"ORDER","data":2})");

    // Only the certificate is spoiled; the key file beside it stays as it was.
    std::ofstream(certificate, std::ios::trunc) << "not a certificate\n";
    host.hangUp();
    EXPECT_TRUE(host.errorOutputHas(
        "TLS certificate not reloaded, the relay keeps the one it has: the TLS certificate " +
        certificate + " holds no PEM certificate"));
    // A new handshake that succeeds shows that the relay still serves the certificate it had.
    TlsPeer after(3456, trusting);
    plain.sendText(R"({"event":"ORDER","data":3})");
    EXPECT_EQ(after.receiveText(), R"({"event":"ORDER","data":3})");
    EXPECT_EQ(host.stop(), 0);
}

// scripts/relay-one-event, the project's own check, against a relay locked
// down with device keys and TLS: it relays given the authority and a listed
// key, and says why, without a traceback, when the relay refuses it.
TEST(Headless, RelayOneEventChecksALockedDownRelayAndSaysWhyItIsRefused) {
    const std::string dir = ::testing::TempDir() + "marlinth-locked-" + std::to_string(getpid());
    ASSERT_EQ(runHeadless({"--make-certificate", dir}).status, 0);
    const std::string ca = dir + "/ca.pem";
    const std::string keys = keyFile("till-1 " + tillKey + "\n");
    Headless host({"--listen", "127.0.0.1", "--device-keys", keys, "--tls-cert",
                   dir + "/server.pem", "--tls-key", dir + "/server-key.pem", "--require-tls"});
    UiPeer ui(host.channel);
    nodesOf(ui);  // the channel is up; the relay binds right after it

    // The script must print a placeholder where the key stands, which the check for keys in its
    // output relies on.
    const std::string relayed = "relayed between two devices on wss://127.0.0.1:3456/<key>: ";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string says;
    } cases[] = {
        // First: it waits for the relay to accept.
        {"a listed key", {"wss://127.0.0.1:3456/", "--ca", ca, "--key", tillKey}, 0, relayed},
        {"the key as the path", {"wss://127.0.0.1:3456/" + tillKey, "--ca", ca}, 0, relayed},
        {"no key", {"wss://127.0.0.1:3456/", "--ca", ca}, 1, "refused the device (401)"},
        {"a key not listed",
         {"wss://127.0.0.1:3456/", "--ca", ca, "--key", printerKey},
         1,
         "refused the device (401)"},
        {"plain ws", {"127.0.0.1", "3456", "/" + tillKey}, 1, "refused the device (403)"},
        {"without the authority",
         {"wss://127.0.0.1:3456/", "--key", tillKey},
         1,
         "the certificate of wss://127.0.0.1:3456/<key> is not trusted"},
    };
    for (const auto& [name, arguments, status, says] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> command{MARLINTH_SOURCE_DIR "/scripts/relay-one-event"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // Debian's Python, which has python3-websockets, whatever else is on PATH.
        const Finished run = runProgram("/usr/bin/python3", command, 40);
        EXPECT_EQ(run.status, status) << run.out << run.err;
        // The two outputs are joined, so the case does not depend on which of them carries the
        // message.
        EXPECT_NE((run.out + run.err).find(says), std::string::npos) << run.out << run.err;
        EXPECT_EQ(run.err.find("Traceback"), std::string::npos) << run.err;
        expectNoKeyIn(run.out + run.err, {tillKey, printerKey});
    }
    EXPECT_EQ(host.stop(), 0);
    expectNoKeyIn(slurp(host.err), {tillKey, printerKey});
}

TEST(Headless, RequiredTlsRefusesPlainDevicesAndACertificateNearItsEndIsSaid) {
    const auto soon = makeTestCertificate("headless-soon");  // 30 days left
    Headless host({"--listen", "127.0.0.1", "--tls-cert", soon.certificateFile, "--tls-key",
                   soon.keyFile, "--require-tls"});
    // The certificate itself serves as the trusted one here.
    auto trusting = trustingContext(soon.certificatePem);
    std::unique_ptr<TlsPeer> secure;
    // connectFirst and deviceOf make plain devices, which this relay refuses, so the wait for it
    // to bind is done here with TLS.
    for (int i = 0; i < 200 && !secure; ++i) {
        try {
            secure = std::make_unique<TlsPeer>(3456, trusting);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_TRUE(secure);
    // A certificate near its end is only warned about: the device above was admitted with it.
    EXPECT_TRUE(host.errorOutputHas("marlinth-headless: warning: the TLS certificate " +
                                    soon.certificateFile + " expires on "));
    // Refused with 403 and not 401, because the plain connection is at fault and no key was asked
    // for.
    EXPECT_TRUE(rawExchange(3456, upgradeRequest("/")).starts_with("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_EQ(host.stop(), 0);
}

TEST(Headless, TlsFilesItCannotUseEndItWithStatus2) {
    const auto one = makeTestCertificate("headless-one");
    // A second pair, so that its key is well formed and yet does not belong to the first
    // certificate.
    const auto two = makeTestCertificate("headless-two");
    const std::string missing = ::testing::TempDir() + "marlinth-missing.pem";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string says;
    } cases[] = {
        {"no certificate file",
         {"--tls-cert", missing, "--tls-key", one.keyFile},
         "marlinth-headless: cannot read the TLS certificate " + missing + ": "},
        {"another certificate's key",
         {"--tls-cert", one.certificateFile, "--tls-key", two.keyFile},
         "marlinth-headless: the TLS key " + two.keyFile + " does not match the certificate " +
             one.certificateFile + "\n"},
        {"a certificate without its key",
         {"--tls-cert", one.certificateFile},
         "marlinth-headless: --tls-cert and --tls-key go together\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished run = runHeadless(c.arguments);
        EXPECT_EQ(run.status, 2);
        // Compares only the start, as the text that follows the path of the missing file is left
        // open.
        EXPECT_EQ(run.err.rfind(c.says, 0), 0u) << run.err;
    }
}

}  // namespace
