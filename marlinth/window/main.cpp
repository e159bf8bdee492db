#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include <QApplication>

#include "core/allocator_tuning.hpp"
#include "core/command_line.hpp"
#include "core/relay_files.hpp"
#include "marlinth_version.hpp"
#include "window/my_app.hpp"

namespace {

int usage(const char* program, int status) {
    std::fprintf(status ? stderr : stdout,
                 "usage: %s [--listen ADDRESS] [--allow-origin ORIGIN]... [--device-keys FILE]\n"
                 "          [Qt options]\n"
                 "Shows this computer's address and relays WebSocket events on port 3456.\n%s",
                 program, marlinth::relayOptionsHelp().c_str());
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    // --help and --version need no display: answered before Qt looks for one.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h")
            return usage(argv[0], 0);
        if (argument == "--version") {
            std::printf("marlinth %s\n", marlinth::version);
            return 0;
        }
    }
    marlinth::keepLargeBuffersForReuse();
    QApplication app(argc, argv);
    // What Qt left: its own options (-platform, -style, ...) are taken out of argv.
    marlinth::CommandLine options;
    try {
        options = marlinth::parseCommandLine({argv + 1, argv + argc}, /*withChannel=*/false);
    } catch (const marlinth::CommandLineError& e) {
        std::fprintf(stderr, "marlinth: %s\n", e.what());
        return usage(argv[0], 2);
    }
    // Files that cannot be read are an option that cannot be followed.
    try {
        if (const auto warning = marlinth::readRelayFiles(options))
            std::fprintf(stderr, "marlinth: warning: %s\n", warning->c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marlinth: %s\n", e.what());
        return 2;
    }
    marlinth::HomePageServices services;
    services.createServer = [relay = options.server] { return vesk::Vesk::createServer(relay); };
    marlinth::MyApp myApp(std::move(services));
    myApp.show();
    return app.exec();
}
