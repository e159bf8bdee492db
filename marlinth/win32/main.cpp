// marlinth.exe: the window on Windows, drawn with the Win32 API.
#include <string>
#include <string_view>

#include <windows.h>

#include "detail/output.hpp"
#include "win32/home_window.hpp"
#include "win32/utf16.hpp"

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

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    loadEmbeddedRoboto(instance);
    // The developer log is the platform's diagnostic log; set before the loop runs.
    vesk::setDevLogSink([](std::string_view message) {
        OutputDebugStringW((marlinth::utf16(message) + L"\n").c_str());
    });
    int status = 0;
    {
        marlinth::HomeWindow window(instance);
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
