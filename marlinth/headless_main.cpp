// marlinth-headless: the relay without a window. It is this platform's
// background-service facility: it makes the service instance (a local
// channel for user-interface processes), calls onStart, and runs the loop
// until SIGINT or SIGTERM (Ctrl-C on Windows).
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#ifdef MARLINTH_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "allocator_tuning.hpp"
#include "background_service.hpp"
#include "channel_transport.hpp"
#include "detail/output.hpp"
#include "service_channel.hpp"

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
                 "usage: %s [--channel PATH]\n"
                 "Relays WebSocket events on 0.0.0.0:3456 until SIGINT or SIGTERM.\n"
                 "  --channel PATH  local socket for user interfaces (default: %s)\n",
                 program, marlinth::defaultChannelPath().c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    marlinth::keepLargeBuffersForReuse();
    std::string channelPath = marlinth::defaultChannelPath();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--channel" && i + 1 < argc)
            channelPath = argv[++i];
        else if (argument == "--help" || argument == "-h")
            return usage(argv[0], 0);
        else
            return usage(argv[0], 2);
    }

    boost::asio::io_context loop{1};
    std::shared_ptr<marlinth::ServiceChannel> channel;
    try {
        channel = marlinth::ServiceChannel::open(loop.get_executor(), channelPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marlinth-headless: %s\n", e.what());
        return 1;
    }

    boost::asio::signal_set stopSignals(loop, SIGINT, SIGTERM);
    stopSignals.async_wait([&](boost::system::error_code, int) { loop.stop(); });

    // A failed start is reported here, the facility's report of unhandled
    // errors; the facility keeps running and keeps answering "get_count".
    boost::asio::co_spawn(loop, marlinth::onStart(channel), [](std::exception_ptr failure) {
        if (!failure) {
            notifyService("READY=1\nSTATUS=Relaying on 0.0.0.0:3456");
            return;
        }
        std::string reason = "unknown error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            reason = e.what();
        }
        std::fprintf(stderr, "marlinth-headless: the relay is not running: %s\n", reason.c_str());
        notifyService("READY=1\nSTATUS=Relay not running: " + reason);
    });

    loop.run();
    vesk::flushDevLog();
    return 0;
}
