// marlinth.exe: the window on Windows, drawn with the Win32 API.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// windows.h first: shellapi.h takes its types from it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "core/command_line.hpp"
#include "core/relay_files.hpp"
#include "marlinth_version.hpp"
#include "shared/utf16.hpp"
#include "vesk/dev_log.hpp"
#include "win32/home_window.hpp"

namespace {

// Makes the embedded Roboto available to this process only.
void loadEmbeddedRoboto(HINSTANCE instance) {
    const HRSRC resource = FindResourceW(instance, L"ROBOTO", RT_RCDATA);
    const HGLOBAL loaded = resource ? LoadResource(instance, resource) : nullptr;
    if (!loaded)
        return;
    DWORD fonts = 0;
    AddFontMemResourceEx(LockResource(loaded), SizeofResource(instance, resource), nullptr, &fonts);
}

// The arguments after the program's name, as UTF-8.
std::vector<std::string> commandLineArguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide && i < count; ++i) arguments.push_back(marlinth::utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

// A window program has no console of its own: what it has to say goes to
// the one it was started from, if any, and a refusal also to a message box.
int tell(const std::string& text, int status) {
    std::fputs(text.c_str(), status ? stderr : stdout);
    std::fflush(status ? stderr : stdout);
    if (status)
        MessageBoxW(nullptr, marlinth::utf16(text).c_str(), L"Marlinth", MB_OK | MB_ICONERROR);
    return status;
}

std::string usage() {
    return "usage: marlinth [--listen ADDRESS] [--allow-origin ORIGIN]... [--device-keys FILE]\n"
           "Shows the computer's address and relays WebSocket events on port 3456.\n" +
           marlinth::relayOptionsHelp();
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    const std::vector<std::string> arguments = commandLineArguments();
    marlinth::CommandLine options;
    try {
        options = marlinth::parseCommandLine({arguments.begin(), arguments.end()},
                                             /*withChannel=*/false);
    } catch (const marlinth::CommandLineError& e) {
        return tell("marlinth: " + std::string(e.what()) + "\n" + usage(), 2);
    }
    if (options.help)
        return tell(usage(), 0);
    if (options.version)
        return tell(std::string("marlinth ") + marlinth::version + "\n", 0);
    // Files that cannot be read are an option that cannot be followed; a
    // certificate about to expire is said in the developer log.
    std::optional<std::string> warning;
    try {
        warning = marlinth::readRelayFiles(options);
    } catch (const std::exception& e) {
        return tell("marlinth: " + std::string(e.what()) + "\n", 2);
    }
    loadEmbeddedRoboto(instance);
    // The developer log is the platform's diagnostic log; set before the loop runs.
    vesk::setDevLogSink([](std::string_view message) {
        OutputDebugStringW((marlinth::utf16(message) + L"\n").c_str());
    });
    if (warning)
        vesk::devLog("warning: " + *warning);
    int status = 0;
    {
        marlinth::HomeWindow window(
            instance, [relay = options.server] { return vesk::Vesk::createServer(relay); });
        window.show(showCommand);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        status = static_cast<int>(message.wParam);
    }
    vesk::setDevLogSink({});
    return status;
}
