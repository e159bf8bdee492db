/*
 * Adds a device to the key file or removes one, and tells the operator what to do next.
 * runKeyCommand settles which file is meant, hands it to add or remove, and turns an exception
 * from either into exit status 2. Neither contacts a running relay: they work on the file, and the
 * printed hints say how to have it read again. The hints and the default file are chosen per
 * platform at compile time.
 */
#include "headless/device_key_commands.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/device_key_file.hpp"
#include "core/host_address.hpp"
#include "core/secret_file.hpp"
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
constexpr char turnOnHint[] =
    "for the service, install it again with the option (marlinth-headless.exe "
    "--install-service --device-keys FILE), then sc stop marlinth and sc start marlinth";
#else
constexpr char reloadHint[] =
    "systemctl reload marlinth-headless (or kill -HUP the marlinth-headless process)";
// Reading the file again is enough for a relay that already uses it. Turning keys on changes the
// relay's command line, hence the restart here.
constexpr char turnOnHint[] =
    "for the service, add it to its ExecStart with systemctl edit marlinth-headless, then "
    "systemctl restart marlinth-headless";

// "/etc/marlinth/device-keys" gives "/etc/marlinth" and "keys" gives ".". "/keys" needs its own
// case: cut at position 0 it would give an empty name.
std::string folderOf(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}
#endif

// Where a device reaches the relay, as a URL writes it: the address given
// with --listen, or this machine's as the window shows it, of the family the
// relay listens on (by default IPv4 only). Nothing when none is found.
std::optional<std::string> relayAddress(const boost::asio::ip::address& listening) {
    std::optional<std::string> address;
    if (!listening.is_unspecified()) {
        address = listening.to_string();
    } else {
        try {
            auto interfaces = listNetworkInterfaces();
            if (listening.is_v4())
                for (auto& listed : interfaces)
                    std::erase_if(listed.addresses, [](const std::string& text) {
                        return text.find(':') != std::string::npos;
                    });
            address = chooseHostAddress(interfaces);
        } catch (const std::exception&) {  // no listing: the operator puts the address in
        }
    }
    if (!address)
        return std::nullopt;
    // Drops an IPv6 zone: fe80::1%eth0 becomes fe80::1. Without a % find gives npos, which erase
    // would reject by throwing; min turns it into the size, where erase removes nothing.
    address->erase(std::min(address->find('%'), address->size()));
    // A URL needs brackets around IPv6, [fe80::1], or its colons would run into the port's.
    return address->find(':') == std::string::npos ? *address : "[" + *address + "]";
}

void add(const CommandLine& line, const std::string& file, std::FILE* out) {
    const std::string& device = line.keyCommandDevice;
#ifndef _WIN32
    // A build of its own has no /etc/marlinth: made as the package makes it.
    if (const auto made = makeSecretFolder(folderOf(file)))
        std::fputs(made->c_str(), out);
#endif
    // A relay with --device-keys reads its file at start, so a new file is
    // one that no relay uses yet: keys are not on.
    const bool newFile = !readSecretFileIfPresent(file);
    // Must come after the newFile check: once the key is written, the file would no longer look
    // new.
    const std::string key = addDeviceKey(file, device);
    const auto address = relayAddress(line.server.listenAddress);
    std::fprintf(out,
                 "Added the device %s to %s.\n"
                 "Its key: %s\n"
                 "Its URL: ws://%s:3456/%s%s\n",
                 device.c_str(), file.c_str(), key.c_str(), address ? address->c_str() : "ADDRESS",
                 key.c_str(),
                 address ? "" : " (no network address was found: ADDRESS is this machine's)");
    if (newFile)
        std::fprintf(out,
                     "Keys are not on yet: no relay uses %s. Once every device has its key, start "
                     "the relay with --device-keys %s (%s); until then it admits every device.\n",
                     file.c_str(), file.c_str(), turnOnHint);
    else
        std::fprintf(out,
                     "A relay started with --device-keys %s admits it once it reads the file "
                     "again: %s.\n"
                     "One started without it admits every device: once every device has its key, "
                     "start it with --device-keys %s (%s).\n",
                     file.c_str(), reloadHint, file.c_str(), turnOnHint);
}

void remove(const CommandLine& line, const std::string& file, std::FILE* out) {
    const std::string& device = line.keyCommandDevice;
    // Comes before the message, so a removal that throws claims nothing on out.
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
    // SHGetKnownFolderPath wants its pointer freed even after a failure, and freeing null does
    // nothing. folder already holds its own copy, or still the fallback.
    CoTaskMemFree(programData);
    return utf8(folder + L"\\Marlinth\\device-keys.txt");
#else
    return "/etc/marlinth/device-keys";
#endif
}

int runKeyCommand(const CommandLine& line, std::FILE* out, std::FILE* err) {
    const std::string file = line.deviceKeysPath.value_or(defaultDeviceKeyFile());
    try {
        // Whatever is not add is taken as a removal, so a line with KeyCommand::none must not get
        // here; main checks that first.
        if (line.keyCommand == KeyCommand::add)
            add(line, file, out);
        else
            remove(line, file, out);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(err, "marlinth-headless: %s\n", e.what());
        return 2;
    }
}

}  // namespace marlinth
