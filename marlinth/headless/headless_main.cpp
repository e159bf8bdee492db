// marlinth-headless: the relay without a window. It is this platform's
// background-service facility: it makes the service instance (a local
// channel for user-interface processes), calls onStart, and runs the loop
// until SIGINT or SIGTERM (Ctrl-C on Windows; as a Windows service, until
// the Service Control Manager stops it). SIGHUP (as a Windows service,
// PARAMCHANGE) reads the device key file again.
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#ifdef MARLINTH_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "core/allocator_tuning.hpp"
#include "core/command_line.hpp"
#include "core/relay_files.hpp"
#include "core/stop_bound.hpp"
#include "headless/background_service.hpp"
#include "headless/certificate_command.hpp"
#include "headless/channel_transport.hpp"
#include "headless/device_key_commands.hpp"
#include "headless/device_key_reload.hpp"
#include "headless/service_channel.hpp"
#include "headless/status_query.hpp"
#include "headless/tls_reload.hpp"
#include "marlinth_version.hpp"
#include "vesk/dev_log.hpp"
#ifdef _WIN32
#include <filesystem>

#include "headless/windows_service.hpp"
#include "shared/utf16.hpp"
#endif

namespace {

// Passes state to systemd as NAME=value lines, separated by newlines. The 0 leaves the
// notification socket in the environment, so that the call made at the stop still gets through
// after the one made at the start. Without such a socket the call does nothing.
void notifyService(const std::string& state) {
#ifdef MARLINTH_WITH_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

// status is both the exit status handed back and the choice of stream: 0, help that was asked for,
// goes to stdout; 2, a wrong command line, goes to stderr. The arguments must keep the order of
// the format: the program name five times, then the channel path, the key file and the relay
// options' help.
int usage(const char* program, int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: %s [--channel PATH] [--listen ADDRESS] [--allow-origin ORIGIN]...\n"
                 "          [--device-keys FILE] [--tls-cert FILE --tls-key FILE [--require-tls]]\n"
                 "          [--no-event-log]\n"
                 "       %s --status [--channel PATH]\n"
                 "       %s --add-device-key NAME [--device-keys FILE]\n"
                 "       %s --remove-device-key NAME [--device-keys FILE]\n"
                 "       %s --make-certificate DIR\n"
                 "Relays WebSocket events on port 3456 until SIGINT or SIGTERM: the first\n"
                 "says goodbye to every device (close 1001) within 5 s, a second ends at once.\n"
                 "SIGHUP reads the --device-keys and --tls-cert files again.\n"
                 "  --channel PATH         local socket for user interfaces\n"
                 "                         (default: %s)\n"
                 "  --status               list the devices connected to the running host\n"
                 "  --no-event-log         log arrivals, departures and errors, but not the\n"
                 "                         value of each relayed event (as the service runs)\n"
                 "  --add-device-key NAME  list the device NAME with a new key in the key file\n"
                 "                         (default: %s) and print its URL\n"
                 "  --remove-device-key NAME\n"
                 "                         take the device NAME out of the key file\n"
                 "  --make-certificate DIR make the shop's own authority in DIR (once) and a\n"
                 "                         certificate for this machine it signs; print how\n"
                 "                         to use them\n%s",
                 program, program, program, program, program,
                 marlinth::defaultChannelPath().c_str(), marlinth::defaultDeviceKeyFile().c_str(),
                 marlinth::relayOptionsHelp().c_str());
#ifdef _WIN32
    std::fputs(marlinth::win32::serviceHelp().c_str(), status ? stderr : stdout);
#endif
    return status;
}

int runHost(marlinth::CommandLine options, const std::string& channelPath);

}  // namespace

// Each command returns as soon as it is done, so the order of the tests decides when several are
// given: --help comes before --version, and both before --status. The relay runs only when no test
// has returned.
int main(int argc, char** argv) {
    marlinth::keepLargeBuffersForReuse();
    marlinth::CommandLine options;
    try {
        options = marlinth::parseCommandLine({argv + 1, argv + argc}, /*withChannel=*/true);
    } catch (const marlinth::CommandLineError& e) {
        std::fprintf(stderr, "marlinth-headless: %s\n", e.what());
        return usage(argv[0], 2);
    }
    if (options.help)
        return usage(argv[0], 0);
    if (options.version) {
        std::printf("marlinth-headless %s\n", marlinth::version);
        return 0;
    }
    const std::string channelPath = options.channelPath.value_or(marlinth::defaultChannelPath());
    if (options.status)
        return marlinth::printStatus(channelPath, stdout, stderr);
    if (options.keyCommand != marlinth::KeyCommand::none)
        return marlinth::runKeyCommand(options, stdout, stderr);
    if (options.makeCertificateDir)
        return marlinth::runMakeCertificate(*options.makeCertificateDir, stdout, stderr);
#ifdef _WIN32
    if (options.service == marlinth::ServiceCommand::install) {
        // The service starts in the system folder: a relative path would not be found there.
        for (auto* path :
             {&options.deviceKeysPath, &options.tlsCertificatePath, &options.tlsKeyPath})
            if (*path)
                *path =
                    marlinth::utf8(std::filesystem::absolute(marlinth::utf16(**path)).wstring());
        // The options now hold absolute paths: keys.txt, given in C:\shop, has become
        // C:\shop\keys.txt.
        return marlinth::win32::installService(options);
    }
    if (options.service == marlinth::ServiceCommand::uninstall)
        return marlinth::win32::uninstallService();
    // The lambda refers to main's own variables, so it may run only while this call lasts.
    if (options.service == marlinth::ServiceCommand::run)
        return marlinth::win32::runAsService([&] { return runHost(options, channelPath); });
#else
    if (options.service != marlinth::ServiceCommand::none) {
        std::fprintf(stderr,
                     "marlinth-headless: the service commands are for Windows; here the Debian "
                     "package installs the systemd service marlinth-headless\n");
        return 2;
    }
#endif
    return runHost(options, channelPath);
}

namespace {

// Runs the channel and the relay on one loop until something stops it. Returns 2 when the relay's
// files cannot be read, 1 when the channel cannot be opened, and 0 after the loop ends, even if
// the relay itself failed to start. options is a copy, so main's stays as it was parsed.
int runHost(marlinth::CommandLine options, const std::string& channelPath) {
    // Files that cannot be read are a command line that cannot be followed:
    // exit status 2, which neither systemd nor the service retries.
    try {
        // A warning is printed and the start goes on; only an exception ends it.
        if (const auto warning = marlinth::readRelayFiles(options))
            std::fprintf(stderr, "marlinth-headless: warning: %s\n", warning->c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marlinth-headless: %s\n", e.what());
        return 2;
    }
    const vesk::ServerOptions& relay = options.server;

    // One thread runs this loop, so the handlers below share server, keys and tls without a lock.
    // It is declared before the channel and the signal sets so that it is destroyed after them:
    // they need their loop to the end.
    boost::asio::io_context loop{1};
    std::shared_ptr<marlinth::ServiceChannel> channel;
    try {
        // Opened before the relay is created, so a channel that cannot be had ends the process
        // before any device could connect.
        channel = marlinth::ServiceChannel::open(loop.get_executor(), channelPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marlinth-headless: %s\n", e.what());
        return 1;
    }

    // The first signal stops cleanly (see stopService), the channel closing
    // last; a second one ends at once.
    std::shared_ptr<vesk::VeskServer> server;
    boost::asio::signal_set stopSignals(loop, SIGINT, SIGTERM);
    stopSignals.async_wait([&](boost::system::error_code ec, int) {
        if (ec)
            return;
        // async_wait reports a single signal, so the set is armed again, before the stop begins:
        // the second signal then cuts short a goodbye still under way.
        stopSignals.async_wait([&](boost::system::error_code, int) { loop.stop(); });
        // Outlives this handler as the done callback of stopService. That works because it refers
        // only to runHost's locals, which last until the loop has ended.
        const auto closeChannel = [&] { channel->closeWhenWritten([&] { loop.stop(); }); };
        // server stays null until a start succeeds. A signal during the start, or after a failed
        // one, has no device to say goodbye to and just closes the channel.
        if (!server)
            return closeChannel();
        notifyService("STOPPING=1");
        // The devices get up to 5 s and the channel a further second, 6 s together, which stays
        // within the 8 s of serviceStopAllowance.
        marlinth::stopService(*channel, *server, marlinth::stopBound, closeChannel);
    });

    marlinth::DeviceKeyReload keys(options.deviceKeysPath, relay.deviceKeys);
    std::optional<marlinth::TlsReload> tls;
    // The key path is read without a test, so a certificate path must come with one.
    if (options.tlsCertificatePath)
        tls.emplace(*options.tlsCertificatePath, *options.tlsKeyPath, relay.tls);
    // keys and tls are held by reference, so each copy of this lambda acts on the same two
    // objects. keys exists even without a file, which is why withKeys is kept beside it; tls is
    // simply empty without a certificate.
    const auto reload = [&keys, &tls, withKeys = options.deviceKeysPath.has_value()] {
        if (!withKeys && !tls)
            return vesk::devLog(
                "nothing to reload: the relay was started without --device-keys and "
                "--tls-cert");
        if (withKeys)
            keys.reload();
        if (tls)
            tls->reload();
    };
#ifdef _WIN32
    // Posts instead of calling, so the reload runs on the loop's thread whichever thread brings
    // the service control.
    marlinth::win32::setParameterChangeHandler(
        [&loop, reload] { boost::asio::post(loop, reload); });
#else
    // Also without keys: a reload must never end the relay, as SIGHUP would.
    boost::asio::signal_set reloadSignals(loop, SIGHUP);
    // A std::function because the handler has to name it to arm the next wait. It is captured by
    // reference and so must stay in place while the loop runs.
    std::function<void()> awaitReload = [&] {
        reloadSignals.async_wait([&](boost::system::error_code ec, int) {
            if (ec)
                return;
            reload();
            // One wait covers one SIGHUP. A signal that comes while reload is still busy is queued
            // by the set and delivered to this new wait.
            awaitReload();
        });
    };
    awaitReload();
#endif

    // A failed start is reported here, the facility's report of unhandled
    // errors; the facility keeps running and keeps answering "get_count".
    const auto createServer = [relay] { return vesk::Vesk::createServer(relay); };
    std::ostringstream listening;
    listening << boost::asio::ip::tcp::endpoint(options.server.listenAddress, 3456);
    const auto eventLog =
        options.logEventValues ? marlinth::EventLog::values : marlinth::EventLog::none;
    if (eventLog == marlinth::EventLog::none)
        vesk::devLog("the values of relayed events are left out of this log (--no-event-log)");
    // Only creates the coroutine. Its body, with the "get_count" subscription, first runs inside
    // loop.run, when the signal handlers above are already armed.
    auto starting = marlinth::onStart(channel, createServer, eventLog);
    boost::asio::co_spawn(
        loop, std::move(starting),
        [&server, &keys, &tls, address = listening.str()](
            std::exception_ptr failure, std::shared_ptr<vesk::VeskServer> started) {
            if (!failure) {
                // Set first: from here on a stop signal takes the path that says goodbye to the
                // devices.
                server = std::move(started);
                // A reload during the start had no relay to go to; follow hands over the keys it
                // read.
                keys.follow(server);
                if (tls)
                    tls->follow(server);
                notifyService("READY=1\nSTATUS=Relaying on " + address);
#ifdef _WIN32
                marlinth::win32::reportRelayRunning();
#endif
                return;
            }
            std::string reason = "unknown error";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                reason = e.what();
            }
            std::fprintf(stderr, "marlinth-headless: the relay is not running: %s\n",
                         reason.c_str());
            // READY=1 is sent after a failure too, because the host goes on serving the channel. A
            // systemd that waits for it would otherwise let the start time out and end the
            // process. The status text carries the reason.
            notifyService("READY=1\nSTATUS=Relay not running: " + reason);
#ifdef _WIN32
            marlinth::win32::reportRelayNotRunning();
#endif
        });

    // The pending signal waits keep this from returning by itself, even when the relay failed to
    // start. It ends through loop.stop, called once the channel has closed or at the second
    // signal.
    loop.run();
#ifdef _WIN32
    // The loop is gone: a later PARAMCHANGE must find nothing to post to.
    marlinth::win32::setParameterChangeHandler(nullptr);
#endif
    // Comes after the loop, so that lines logged during the stop are written out as well.
    vesk::flushDevLog();
    return 0;
}

}  // namespace
