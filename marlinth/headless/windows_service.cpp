#include "headless/windows_service.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>

#include "core/stop_bound.hpp"
#include "core/utc_timestamp.hpp"
#include "marlinth_version.hpp"
#include "shared/system_message.hpp"
#include "shared/utf16.hpp"

namespace marlinth::win32 {
namespace {

constexpr wchar_t displayName[] = L"Marlinth relay";
constexpr wchar_t description[] =
    L"Relays business events between the shop's devices over WebSocket on TCP port 3456.";
// The least privileged built-in account: port 3456 needs no privilege. It
// has no password; the functions want an empty one.
constexpr wchar_t serviceAccount[] = L"NT AUTHORITY\\LocalService";
constexpr wchar_t noPassword[] = L"";
// The host's own exit statuses are 1 (no channel) and 2 (command line).
constexpr DWORD relayNotRunningExit = 3;
constexpr std::uint64_t logKeptBytes = 16u << 20;

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

int failed(const char* what, DWORD error = GetLastError()) {
    std::fprintf(stderr, "marlinth-headless: %s: %s.\n", what, systemMessage(error).c_str());
    if (error == ERROR_ACCESS_DENIED)
        std::fputs("Run it again from a command prompt opened as administrator.\n", stderr);
    return 1;
}

std::wstring programPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 4);
    }
    return {};
}

// A crashed relay is started again after 2 s, as systemd's RestartSec=2s,
// three times an hour at most. A stop with an exit code (port 3456 taken) is
// no crash and is not retried.
bool setRestartOnFailure(SC_HANDLE service) {
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 2000},
                           {SC_ACTION_RESTART, 2000},
                           {SC_ACTION_RESTART, 2000},
                           {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 3600;
    failure.cActions = DWORD(std::size(actions));
    failure.lpsaActions = actions;
    return ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
}

// The service's token carries its own SID, NT SERVICE\marlinth, beside
// LocalService (which other services share): the installer grants that SID,
// and no other service, the device keys in %ProgramData%\Marlinth.
bool setOwnSid(SC_HANDLE service) {
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    return ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid);
}

bool setDescription(SC_HANDLE service) {
    SERVICE_DESCRIPTIONW text{const_cast<wchar_t*>(description)};
    return ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text);
}

// Waits, a bounded number of times, until the service no longer runs.
bool waitUntilStopped(SC_HANDLE service) {
    const auto poll = std::chrono::milliseconds{250};
    const auto polls = (serviceStopAllowance + std::chrono::seconds{2}) / poll;
    SERVICE_STATUS status{};
    for (auto i = 0; i < polls; ++i) {
        if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED)
            return true;
        std::this_thread::sleep_for(poll);
    }
    return false;
}

// What the running service shares between its control handler (on the
// dispatcher's thread) and the host's loop (on the service's own thread).
struct RunningService {
    std::mutex mutex;
    SERVICE_STATUS_HANDLE handle = nullptr;
    DWORD state = SERVICE_STOPPED;
    bool relayNotRunning = false;
    bool stopRequested = false;
    std::function<int()> host;
    std::function<void()> parameterChanged;  // empty: the control is not accepted
};

RunningService& running() {
    static RunningService service;
    return service;
}

// Reports a state; never goes back from stopping to running. Call with the
// mutex held.
void setState(RunningService& service, DWORD state, DWORD waitHint = 0, DWORD exitCode = 0) {
    if (!service.handle || (service.state == SERVICE_STOP_PENDING && state == SERVICE_RUNNING))
        return;
    service.state = state;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    if (state == SERVICE_RUNNING)
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                    (service.parameterChanged ? SERVICE_ACCEPT_PARAMCHANGE : 0);
    status.dwWin32ExitCode = exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwWaitHint = waitHint;
    SetServiceStatus(service.handle, &status);
}

// The host stops on SIGTERM exactly as on Ctrl-C (its signal_set, which
// Asio feeds from any thread): queued events out, 1001 to every device,
// within the stop bound. Raised once; a second signal would end it at once.
void requestStop(RunningService& service) {
    if (std::exchange(service.stopRequested, true))
        return;
    std::raise(SIGTERM);
}

DWORD WINAPI handleControl(DWORD control, DWORD, void*, void*) {
    auto& service = running();
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            std::lock_guard lock(service.mutex);
            setState(service, SERVICE_STOP_PENDING, DWORD(serviceStopAllowance.count()));
            requestStop(service);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_PARAMCHANGE: {
            // Called with the lock held, so that taking the handler back
            // waits for a call in progress.
            std::lock_guard lock(service.mutex);
            if (service.state != SERVICE_RUNNING || !service.parameterChanged)
                return ERROR_CALL_NOT_IMPLEMENTED;
            service.parameterChanged();
            return NO_ERROR;
        }
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Where the service keeps its log: %ProgramData%\Marlinth, or nothing.
std::wstring logFolder() {
    wchar_t* programData = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData)))
        folder = std::wstring(programData) + L"\\Marlinth";
    CoTaskMemFree(programData);
    return folder;
}

// A service has no console: its standard output (the "Error:" lines) and
// standard error (the developer log) are appended to
// %ProgramData%\Marlinth\marlinth-headless.log. Past 16 MiB at a start, the
// log becomes marlinth-headless.old.log, replacing the one before.
bool openServiceLog() {
    const std::wstring folder = logFolder();
    if (folder.empty())
        return false;
    const std::wstring log = folder + L"\\marlinth-headless.log";
    CreateDirectoryW(folder.c_str(), nullptr);
    WIN32_FILE_ATTRIBUTE_DATA file{};
    if (GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &file) &&
        (std::uint64_t(file.nFileSizeHigh) << 32 | file.nFileSizeLow) > logKeptBytes)
        MoveFileExW(log.c_str(), (folder + L"\\marlinth-headless.old.log").c_str(),
                    MOVEFILE_REPLACE_EXISTING);
    const HANDLE handle = CreateFileW(log.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // Descriptors 1 and 2 become the file. A process started without
    // standard handles may have its streams marked -2 (Wine does, as
    // Microsoft's newer C runtime does), and such a stream cannot be reopened:
    // it is pointed at its descriptor again.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_TEXT);
    if (fd < 0 || _dup2(fd, 1) != 0 || _dup2(fd, 2) != 0)
        return false;
    _close(fd);
    if (_fileno(stdout) < 0)
        stdout->_file = 1;
    if (_fileno(stderr) < 0)
        stderr->_file = 2;
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return true;
}

void logServiceLine(const char* what) {
    std::fprintf(stderr, "%s marlinth-headless %s %s\n",
                 utcTimestamp(std::chrono::system_clock::now()).c_str(), version, what);
    std::fflush(stderr);
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    auto& service = running();
    {
        std::lock_guard lock(service.mutex);
        service.handle = RegisterServiceCtrlHandlerExW(serviceName, handleControl, nullptr);
        if (!service.handle)
            return;
        setState(service, SERVICE_START_PENDING, 10000);
    }
    openServiceLog();
    logServiceLine("starting as the service marlinth");
    const int status = service.host();
    logServiceLine("stopped");
    std::fflush(stdout);

    std::lock_guard lock(service.mutex);
    service.parameterChanged = nullptr;  // it may refer to the host's loop, now gone
    const DWORD exitCode = service.relayNotRunning ? relayNotRunningExit : DWORD(status);
    setState(service, SERVICE_STOPPED, 0, exitCode);
}

}  // namespace

int installService(const CommandLine& line) {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE)};
    if (!manager)
        return failed("cannot open the Service Control Manager");
    const std::wstring path = programPath();
    const std::wstring command = utf16(serviceCommandLine(utf8(path), line));
    // SERVICE_START: a handle that sets restart actions must be able to start.
    const DWORD access = SERVICE_CHANGE_CONFIG | SERVICE_START;
    ServiceHandle service{CreateServiceW(manager.get(), serviceName, displayName, access,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                         nullptr, serviceAccount, noPassword)};
    bool updated = false;
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        service.reset(OpenServiceW(manager.get(), serviceName, access));
        if (!service)
            return failed("cannot open the Marlinth service");
        if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                  serviceAccount, noPassword, displayName))
            return failed("cannot update the Marlinth service");
        updated = true;
    }
    if (!service)
        return failed("cannot install the Marlinth service");
    if (!setDescription(service.get()) || !setRestartOnFailure(service.get()))
        return failed("cannot set the Marlinth service's description and restart on failure");
    // Windows has service SIDs since Vista; Wine's Service Control Manager
    // answers ERROR_INVALID_LEVEL (and checks no file's access anyway).
    if (!setOwnSid(service.get())) {
        if (GetLastError() != ERROR_INVALID_LEVEL)
            return failed("cannot give the Marlinth service its own SID");
        std::fputs(
            "marlinth-headless: this system gives services no SID of their own: rights granted "
            "to NT SERVICE\\marlinth do not reach the service.\n",
            stderr);
    }
    std::printf(
        "%s the Marlinth service. It starts with Windows and runs: %s\n"
        "Start it now with: sc start marlinth\n",
        updated ? "Updated" : "Installed", utf8(command).c_str());
    return 0;
}

int uninstallService() {
    const ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager)
        return failed("cannot open the Service Control Manager");
    const ServiceHandle service{
        OpenServiceW(manager.get(), serviceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS)};
    if (!service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        std::printf("The Marlinth service is not installed: nothing to remove.\n");
        return 0;
    }
    if (!service)
        return failed("cannot open the Marlinth service");
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
        !waitUntilStopped(service.get()))
        std::fputs("marlinth-headless: the service did not stop in time; removing it anyway.\n",
                   stderr);
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return failed("cannot remove the Marlinth service");
    std::printf("Removed the Marlinth service.\n");
    return 0;
}

int runAsService(std::function<int()> host) {
    running().host = std::move(host);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(serviceName), serviceMain},
                                    {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table))
        return 0;
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::fputs(
            "marlinth-headless: --service is for the Service Control Manager; in a console, "
            "run it without --service.\n",
            stderr);
        return 1;
    }
    return failed("cannot reach the Service Control Manager");
}

void reportRelayRunning() {
    auto& service = running();
    std::lock_guard lock(service.mutex);
    setState(service, SERVICE_RUNNING);
}

void reportRelayNotRunning() {
    auto& service = running();
    std::lock_guard lock(service.mutex);
    if (!service.handle)
        return;
    // Nothing would be left for the service to do: it stops, and the Service
    // Control Manager records why (the log has the reason in words).
    service.relayNotRunning = true;
    requestStop(service);
}

void setParameterChangeHandler(std::function<void()> handler) {
    auto& service = running();
    std::lock_guard lock(service.mutex);
    service.parameterChanged = std::move(handler);
    // A running service announces the change in what it accepts.
    if (service.state == SERVICE_RUNNING)
        setState(service, SERVICE_RUNNING);
}

std::string serviceHelp() {
    return "  --install-service      register the service \"marlinth\" (as administrator): it\n"
           "                         starts with Windows and takes the --channel, --listen,\n"
           "                         --allow-origin, --max-message and budgets given here; it\n"
           "                         logs, without the events' values (--no-event-log), to\n"
           "                         %ProgramData%\\Marlinth\\marlinth-headless.log\n"
           "  --uninstall-service    stop the service and remove it\n"
           "  --service              run under the Service Control Manager (what the service\n"
           "                         runs; not for a console)\n";
}

}  // namespace marlinth::win32
