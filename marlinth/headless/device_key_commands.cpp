#include "headless/device_key_commands.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "core/device_key_file.hpp"
#include "core/host_address.hpp"
#include "shared/print_ips.hpp"
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "shared/utf16.hpp"
#endif

namespace marlinth {
namespace {

#ifdef _WIN32
constexpr char reloadHint[] = "sc control marlinth paramchange";
#else
constexpr char reloadHint[] =
    "systemctl reload marlinth-headless (or kill -HUP the marlinth-headless process)";
#endif

// This machine's address as a device reaches it, or a placeholder when none
// is found (no network yet).
std::optional<std::string> hostAddress() {
    try {
        if (auto address = chooseHostAddress(listNetworkInterfaces())) {
            address->erase(std::min(address->find('%'), address->size()));
            return address->find(':') == std::string::npos ? *address : "[" + *address + "]";
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void add(const std::string& file, const std::string& device, std::FILE* out) {
    const std::string key = addDeviceKey(file, device);
    const auto address = hostAddress();
    std::fprintf(out,
                 "Added the device %s to %s.\n"
                 "Its key: %s\n"
                 "Its URL: ws://%s:3456/%s%s\n"
                 "The running relay admits it once it reads the file again: %s.\n",
                 device.c_str(), file.c_str(), key.c_str(), address ? address->c_str() : "ADDRESS",
                 key.c_str(),
                 address ? "" : " (no network address was found: ADDRESS is this machine's)",
                 reloadHint);
}

void remove(const std::string& file, const std::string& device, std::FILE* out) {
    removeDeviceKey(file, device);
    std::fprintf(out,
                 "Removed the device %s from %s.\n"
                 "The running relay closes its connection once it reads the file again: %s.\n",
                 device.c_str(), file.c_str(), reloadHint);
}

}  // namespace

std::string defaultDeviceKeyFile() {
#ifdef _WIN32
    wchar_t* programData = nullptr;
    std::wstring folder = L"C:\\ProgramData";
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData)))
        folder = programData;
    CoTaskMemFree(programData);
    return utf8(folder + L"\\Marlinth\\device-keys.txt");
#else
    return "/etc/marlinth/device-keys";
#endif
}

int runKeyCommand(const CommandLine& line, std::FILE* out, std::FILE* err) {
    const std::string file = line.deviceKeysPath.value_or(defaultDeviceKeyFile());
    try {
        if (line.keyCommand == KeyCommand::add)
            add(file, line.keyCommandDevice, out);
        else
            remove(file, line.keyCommandDevice, out);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(err, "marlinth-headless: %s\n", e.what());
        return 2;
    }
}

}  // namespace marlinth
