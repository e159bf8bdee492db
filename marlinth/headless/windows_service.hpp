#pragma once

#include <functional>
#include <string>

#include "core/command_line.hpp"

namespace marlinth::win32 {

// The name under which the Service Control Manager knows the headless host
// (sc query marlinth, HKLM\System\CurrentControlSet\Services\marlinth).
inline constexpr wchar_t serviceName[] = L"marlinth";

// Registers this program as the automatically started service, to run with
// --service and line's relay and channel options; registering again updates
// the command line. Says what it did on standard output, or why not on
// standard error; returns the exit status.
int installService(const CommandLine& line);

// Stops the service (waiting as long as its stop may take) and removes it.
// Returns the exit status; a service that is not there is no failure.
int uninstallService();

// Runs host under the Service Control Manager, its standard output and error
// appended to the service's log file; returns once the service has stopped.
// Started from a console instead, says so and returns 1.
int runAsService(std::function<int()> host);

// The host reports on its relay, from its loop. Outside runAsService both do
// nothing. Running: the service reports SERVICE_RUNNING. Not running (the
// host has logged why): the service stops, with a service-specific exit code.
void reportRelayRunning();
void reportRelayNotRunning();

// Called on the Service Control Manager's thread when it sends
// SERVICE_CONTROL_PARAMCHANGE (for instance after the device keys were
// changed); the handler must post its work to the relay's loop. The service
// accepts that control only while it runs with a handler set. Set it before
// or while the service runs; an empty function takes it back, and once that
// call returns the handler is not running and is not called again. Calls
// hold a lock: the handler must not call the functions of this header.
void setParameterChangeHandler(std::function<void()> handler);

// The usage lines of the service commands.
std::string serviceHelp();

}  // namespace marlinth::win32
