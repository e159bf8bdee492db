// marlinth-headless: the relay without a window. It is this platform's
// background-service facility: it makes the service instance (a local
// channel for user-interface processes), calls onStart, and runs the loop
// until SIGINT or SIGTERM (Ctrl-C on Windows).
#include <csignal>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#ifdef MARLINTH_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "core/allocator_tuning.hpp"
#include "core/background_service.hpp"
#include "headless/channel_transport.hpp"
#include "core/command_line.hpp"
#include "dev_log.hpp"
#include "marlinth_version.hpp"
#include "headless/service_channel.hpp"
#include "headless/status_query.hpp"
#include "core/stop_bound.hpp"

namespace {

void notifyService(const std::string& state) {
#ifdef MARLINTH_WITH_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

int usage(const char* program, int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: %s [--channel PATH] [--listen ADDRESS] [--allow-origin ORIGIN]...\n"
                 "       %s --status [--channel PATH]\n"
                 "Relays WebSocket events on port 3456 until SIGINT or SIGTERM: the first\n"
                 "says goodbye to every device (close 1001) within 5 s, a second ends at once.\n"
                 "  --channel PATH         local socket for user interfaces\n"
                 "                         (default: %s)\n"
                 "  --status               list the devices connected to the running host\n%s",
                 program, program, marlinth::defaultChannelPath().c_str(),
                 marlinth::relayOptionsHelp().c_str());
    return status;
}

}  // namespace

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

    boost::asio::io_context loop{1};
    std::shared_ptr<marlinth::ServiceChannel> channel;
    try {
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
        stopSignals.async_wait([&](boost::system::error_code, int) { loop.stop(); });
        const auto closeChannel = [&] { channel->closeWhenWritten([&] { loop.stop(); }); };
        if (!server)
            return closeChannel();
        notifyService("STOPPING=1");
        marlinth::stopService(*channel, *server, marlinth::stopBound, closeChannel);
    });

    // A failed start is reported here, the facility's report of unhandled
    // errors; the facility keeps running and keeps answering "get_count".
    const auto createServer = [relay = options.server] { return vesk::Vesk::createServer(relay); };
    std::ostringstream listening;
    listening << boost::asio::ip::tcp::endpoint(options.server.listenAddress, 3456);
    auto starting = marlinth::onStart(channel, createServer);
    boost::asio::co_spawn(
        loop, std::move(starting),
        [&server, address = listening.str()](std::exception_ptr failure,
                                             std::shared_ptr<vesk::VeskServer> started) {
            if (!failure) {
                server = std::move(started);
                notifyService("READY=1\nSTATUS=Relaying on " + address);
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
            notifyService("READY=1\nSTATUS=Relay not running: " + reason);
        });

    loop.run();
    vesk::flushDevLog();
    return 0;
}
