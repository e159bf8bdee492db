// The service's controls as the Service Control Manager delivers them: this
// program registers itself as a service of its own, starts it and controls it.
#include "headless/windows_service.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>
#include <windows.h>

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char asTestService[] = "--as-test-service";

// When the service under test takes its parameter-change handler.
enum class Handler { none, beforeRunning, afterRunning };

// The headless host's shape: a loop that SIGTERM stops, running reported from
// the loop. Each parameter change that reaches the loop appends a line to
// record, written on the loop's thread.
int runTestService(Handler when, std::string record) {
    return marlinth::win32::runAsService([&] {
        asio::io_context loop{1};
        asio::signal_set stop(loop, SIGTERM);
        stop.async_wait([&](boost::system::error_code, int) { loop.stop(); });
        int changes = 0;
        const auto takeChanges = [&] {
            marlinth::win32::setParameterChangeHandler([&] {
                asio::post(loop, [&] {
                    std::ofstream(record, std::ios::app) << "change " << ++changes << '\n';
                });
            });
        };
        if (when == Handler::beforeRunning)
            takeChanges();
        asio::post(loop, [&] {
            marlinth::win32::reportRelayRunning();
            if (when == Handler::afterRunning)
                takeChanges();
        });
        loop.run();
        marlinth::win32::setParameterChangeHandler(nullptr);
        return 0;
    });
}

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // this test's texts are ASCII
}

std::string programPath() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length);
}

// This program registered as a demand-start service named after the process
// and the case; removed again at the end.
class TestService {
public:
    TestService(Handler when, const char* name) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const std::string id = std::to_string(GetCurrentProcessId()) + "-" + name;
        name_ = wide("marlinth-test-" + id);
        record_ = std::string(temp) + "marlinth-service-test-" + id + ".txt";
        DeleteFileA(record_.c_str());
        manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
        if (!manager_)
            return;
        const std::string command = '"' + programPath() + "\" " + asTestService + ' ' +
                                    std::to_string(int(when)) + " \"" + record_ + '"';
        service_.reset(
            CreateServiceW(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           wide(command).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    ~TestService() {
        if (service_) {
            SERVICE_STATUS status{};
            if (ControlService(service_.get(), SERVICE_CONTROL_STOP, &status))
                settled();
            DeleteService(service_.get());
        }
        DeleteFileA(record_.c_str());
    }

    // Registering a service needs an administrator (Wine's user is one).
    bool mayRegister() const { return manager_ || GetLastError() != ERROR_ACCESS_DENIED; }
    bool registered() const { return bool(service_); }
    bool start() { return StartServiceW(service_.get(), 0, nullptr); }

    // The status once no longer pending, or the last one seen after 20 s.
    SERVICE_STATUS settled() {
        SERVICE_STATUS status{};
        for (int i = 0; i < 200; ++i) {
            if (!QueryServiceStatus(service_.get(), &status))
                break;
            if (status.dwCurrentState != SERVICE_START_PENDING &&
                status.dwCurrentState != SERVICE_STOP_PENDING)
                break;
            std::this_thread::sleep_for(100ms);
        }
        return status;
    }

    // Whether the running service says it accepts the parameter change,
    // asked until it does or 10 s have passed.
    bool acceptsParameterChange() {
        SERVICE_STATUS status{};
        for (int i = 0; i < 100; ++i) {
            if (QueryServiceStatus(service_.get(), &status) &&
                status.dwControlsAccepted & SERVICE_ACCEPT_PARAMCHANGE)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The Service Control Manager's answer: NO_ERROR once delivered.
    DWORD control(DWORD code) {
        SERVICE_STATUS status{};
        return ControlService(service_.get(), code, &status) ? NO_ERROR : GetLastError();
    }

    // The record's lines once it has count of them, or what it has after 10 s.
    std::vector<std::string> recordLines(std::size_t count) {
        std::vector<std::string> lines;
        for (int i = 0; i < 100; ++i) {
            lines.clear();
            std::ifstream file(record_);
            for (std::string line; std::getline(file, line);) lines.push_back(line);
            if (lines.size() >= count)
                break;
            std::this_thread::sleep_for(100ms);
        }
        return lines;
    }

private:
    std::wstring name_;
    std::string record_;
    ServiceHandle manager_;
    ServiceHandle service_;
};

TEST(WindowsServiceTest, ParameterChangeReachesTheHandlerWhichPostsToTheLoop) {
    const std::pair<const char*, Handler> cases[] = {
        {"before-running", Handler::beforeRunning},
        {"after-running", Handler::afterRunning},
    };
    for (const auto& [name, when] : cases) {
        SCOPED_TRACE(name);
        TestService service(when, name);
        if (!service.mayRegister())
            GTEST_SKIP() << "registering a service needs an administrator";
        ASSERT_TRUE(service.registered()) << GetLastError();
        ASSERT_TRUE(service.start()) << GetLastError();
        ASSERT_EQ(service.settled().dwCurrentState, DWORD(SERVICE_RUNNING));
        ASSERT_TRUE(service.acceptsParameterChange());

        EXPECT_EQ(service.control(SERVICE_CONTROL_PARAMCHANGE), DWORD(NO_ERROR));
        EXPECT_EQ(service.control(SERVICE_CONTROL_PARAMCHANGE), DWORD(NO_ERROR));
        EXPECT_EQ(service.recordLines(2), (std::vector<std::string>{"change 1", "change 2"}));

        EXPECT_EQ(service.control(SERVICE_CONTROL_STOP), DWORD(NO_ERROR));
        const SERVICE_STATUS stopped = service.settled();
        EXPECT_EQ(stopped.dwCurrentState, DWORD(SERVICE_STOPPED));
        EXPECT_EQ(stopped.dwWin32ExitCode, DWORD(NO_ERROR));
    }
}

TEST(WindowsServiceTest, WithoutHandlerParameterChangeIsRefused) {
    TestService service(Handler::none, "no-handler");
    if (!service.mayRegister())
        GTEST_SKIP() << "registering a service needs an administrator";
    ASSERT_TRUE(service.registered()) << GetLastError();
    ASSERT_TRUE(service.start()) << GetLastError();
    const SERVICE_STATUS status = service.settled();
    ASSERT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
    EXPECT_TRUE(status.dwControlsAccepted & SERVICE_ACCEPT_STOP);
    EXPECT_FALSE(status.dwControlsAccepted & SERVICE_ACCEPT_PARAMCHANGE);

    EXPECT_EQ(service.control(SERVICE_CONTROL_PARAMCHANGE), DWORD(ERROR_INVALID_SERVICE_CONTROL));
    // The service is still there to take the next control.
    EXPECT_EQ(service.control(SERVICE_CONTROL_STOP), DWORD(NO_ERROR));
    EXPECT_EQ(service.settled().dwCurrentState, DWORD(SERVICE_STOPPED));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], asTestService) == 0)
        return runTestService(Handler(std::atoi(argv[2])), argv[3]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
