#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ws_peer.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace marlinth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto startDeadline = 15s;

// A program started by the test, ended by its PID when the test is done.
class Child {
public:
    // Starts argv with the test's environment plus extraEnvironment; with
    // childFd >= 0 the child writes to a pipe the test reads, on that descriptor.
    Child(std::vector<std::string> argv, std::vector<std::string> extraEnvironment,
          int childFd = -1) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            const auto name = variable.substr(0, variable.find('=') + 1);
            bool replaced = false;
            for (const auto& extra : extraEnvironment)
                replaced = replaced || extra.starts_with(name);
            if (!replaced)
                environment.push_back(variable);
        }
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());

        std::vector<char*> args, envs;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        for (auto& env : environment) envs.push_back(env.data());
        envs.push_back(nullptr);

        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Should the test die before it can end us, the kernel does.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            if (childFd == pipeFds[1])
                fcntl(childFd, F_SETFD, 0);
            else if (childFd >= 0)
                dup2(pipeFds[1], childFd);  // the copy is kept across exec
            execve(args[0], args.data(), envs.data());
            _exit(127);
        }
        close(pipeFds[1]);
        readFd_ = pipeFds[0];
    }

    ~Child() {
        if (!exitStatus_) {
            kill(pid_, SIGTERM);
            if (!waitExit(5s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        close(readFd_);
    }

    // The next whole line from the child's pipe, or nothing by the deadline.
    std::optional<std::string> readLine(Clock::time_point deadline) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd readable{readFd_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[4096];
            const ssize_t got = read(readFd_, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;  // the child closed its end
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads lines until one equals wanted; false at the deadline or the pipe's end.
    bool waitForLine(const std::string& wanted, std::chrono::seconds timeout = startDeadline) {
        const auto deadline = Clock::now() + timeout;
        while (auto line = readLine(deadline)) {
            lines_.push_back(*line);
            if (*line == wanted)
                return true;
        }
        return false;
    }

    // Lines read so far that start with prefix.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : lines_)
            if (line.starts_with(prefix))
                found.push_back(line);
        return found;
    }

    // The exit status (as waitpid reports it) once the child has ended.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!exitStatus_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exitStatus_ = status;
            else if (Clock::now() > deadline)
                break;
            else
                std::this_thread::sleep_for(10ms);
        }
        return exitStatus_;
    }

private:
    pid_t pid_ = -1;
    int readFd_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::optional<int> exitStatus_;
};

// An X server of our own on a free display number, as the user's desktop.
class VirtualDisplay {
public:
    VirtualDisplay()
        : server_({MARLINTH_XVFB_PATH, "-displayfd", "3", "-screen", "0", "640x400x24", "-nolisten",
                   "tcp"},
                  {}, 3) {
        const auto number = server_.readLine(Clock::now() + startDeadline);
        if (!number)
            throw std::runtime_error("Xvfb did not report its display");
        name_ = ":" + *number;
        // Windows come and go between two requests; Xlib's default answer to
        // such an error is to end the whole test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(name_.c_str());
        if (!display_)
            throw std::runtime_error("cannot open display " + name_);
    }
    ~VirtualDisplay() { XCloseDisplay(display_); }

    const std::string& name() const { return name_; }

    // Mapped top-level windows titled title; Qt's own helper windows are never mapped.
    std::vector<Window> windowsTitled(const std::string& title) {
        std::vector<Window> found;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
            return found;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (title == name)
                    found.push_back(children[i]);
                XFree(name);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    // Polls until exactly count windows are titled title; they come back in stacking order.
    std::vector<Window> waitForWindows(const std::string& title, std::size_t count) {
        const auto deadline = Clock::now() + startDeadline;
        for (;;) {
            auto windows = windowsTitled(title);
            if (windows.size() == count || Clock::now() > deadline)
                return windows;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool isTransient(Window window) {
        Window owner = 0;
        return XGetTransientForHint(display_, window, &owner) && owner != 0;
    }

    // What a window manager sends when the user clicks the close button.
    void askToClose(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    Child server_;
    std::string name_;
    Display* display_ = nullptr;
};

// Connects to the relay on 127.0.0.1:3456, retrying while it is not yet listening.
std::unique_ptr<test::WsPeer> connectWhenListening(const test::PeerOptions& options = {}) {
    const auto deadline = Clock::now() + startDeadline;
    for (;;) {
        try {
            return std::make_unique<test::WsPeer>(3456, options);
        } catch (const std::exception&) {
            if (Clock::now() > deadline)
                throw;
            std::this_thread::sleep_for(50ms);
        }
    }
}

Child startWindow(const VirtualDisplay& display, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), MARLINTH_APP_PATH);
    // Standard error, where the developer log goes, reaches the test through a pipe.
    return Child(std::move(arguments), {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb"}, 2);
}

bool exitedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(WindowX11Test, RealWindowRelaysAndClosesCleanlyWithDevicesConnected) {
    VirtualDisplay display;
    Child app = startWindow(display);
    const auto windows = display.waitForWindows("Marlinth", 1);
    ASSERT_EQ(windows.size(), 1u);

    auto listener = connectWhenListening();
    test::WsPeer sender(3456);
    sender.sendText(R"({"event":"TICKET","data":[1,2]})");
    EXPECT_EQ(listener->receiveText(), R"({"event":"TICKET","data":[1,2]})");
    ASSERT_TRUE(app.waitForLine("[1,2]"));
    EXPECT_EQ(app.linesStartingWith("Client(").size(), 2u);

    display.askToClose(windows[0]);
    EXPECT_TRUE(exitedCleanly(app.waitExit(10s)));
    EXPECT_TRUE(listener->waitClosed());
    EXPECT_TRUE(sender.waitClosed());
}

TEST(WindowX11Test, TakenPortIsToldInAModalBoxAndOnStandardError) {
    boost::asio::io_context other;
    boost::asio::ip::tcp::acceptor taken(other, {boost::asio::ip::make_address("0.0.0.0"), 3456});
    VirtualDisplay display;
    Child app = startWindow(display);

    EXPECT_TRUE(app.waitForLine(
        "marlinth: the relay is not running: bind 0.0.0.0:3456: Address already in use"));
    const auto windows = display.waitForWindows("Marlinth", 2);
    ASSERT_EQ(windows.size(), 2u);
    const Window box = display.isTransient(windows[0]) ? windows[0] : windows[1];
    const Window main = box == windows[0] ? windows[1] : windows[0];
    EXPECT_TRUE(display.isTransient(box));
    EXPECT_FALSE(display.isTransient(main));

    display.askToClose(box);
    EXPECT_EQ(display.waitForWindows("Marlinth", 1).size(), 1u);
    display.askToClose(main);
    EXPECT_TRUE(exitedCleanly(app.waitExit(10s)));
}

// The test's key file, for its owner and group only.
std::string keyFile(const std::string& text) {
    const std::string path =
        ::testing::TempDir() + "marlinth-window-keys-" + std::to_string(getpid());
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(chmod(path.c_str(), 0640), 0);
    return path;
}

TEST(WindowX11Test, WithDeviceKeysTheWindowAdmitsOnlyListedDevices) {
    const std::string tillKey = "TillKey-0123456789abcdefghijklmnopqrstuv";
    const std::string tabletKey = "TabletKey_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    const std::string keys = keyFile("till-1 " + tillKey + "\ntablet-2 " + tabletKey + "\n");
    VirtualDisplay display;
    Child app = startWindow(display, {"--listen", "127.0.0.1", "--device-keys", keys});
    const auto windows = display.waitForWindows("Marlinth", 1);
    ASSERT_EQ(windows.size(), 1u);

    auto till = connectWhenListening({.target = "/" + tillKey});
    test::WsPeer tablet(3456, {.target = "/?key=" + tabletKey});
    till->sendText(R"({"event":"ORDER","data":5})");
    EXPECT_EQ(tablet.receiveText(), R"({"event":"ORDER","data":5})");
    EXPECT_TRUE(test::rawExchange(3456, test::upgradeRequest("/")).starts_with("HTTP/1.1 401 "));

    display.askToClose(windows[0]);
    EXPECT_TRUE(exitedCleanly(app.waitExit(10s)));
}

TEST(WindowX11Test, AnUnreadableKeyFileEndsTheWindowWithStatus2) {
    const std::string missing =
        ::testing::TempDir() + "marlinth-no-keys-" + std::to_string(getpid());
    VirtualDisplay display;
    Child app = startWindow(display, {"--device-keys", missing});
    EXPECT_TRUE(
        app.waitForLine("marlinth: cannot read " + missing + ": No such file or directory"));
    const auto status = app.waitExit(10s);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
}

}  // namespace
}  // namespace marlinth
