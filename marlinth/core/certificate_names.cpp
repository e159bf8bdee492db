/*
 * Works out which names and addresses a server certificate for this machine must carry. The host
 * name and the interfaces' addresses are first gathered raw into one struct; a second step checks
 * them, brings addresses to canonical form and drops duplicates, and that is where bad input
 * throws. The second step asks nothing of the system, so its result depends on its argument alone.
 */
#include "core/certificate_names.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <unistd.h>
#endif

namespace marlinth {
namespace ip = boost::asio::ip;

namespace {

bool isDnsLabel(std::string_view label) {
    // '_' is no DNS character, but Windows lets a machine's name carry it and
    // TLS clients match it like any other.
    return !label.empty() && label.size() <= 63 &&
           std::all_of(label.begin(), label.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

bool isDnsName(std::string_view name) {
    if (name.empty() || name.size() > 253)
        return false;
    // Takes one label per round. On the last one dot is npos and substr clamps the length to the
    // end of the name. An empty label, as in "a..b" or after a closing dot, fails isDnsLabel.
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        if (!isDnsLabel(name.substr(start, dot - start)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

bool sameDnsName(std::string_view a, std::string_view b) {
    // The four-iterator form compares lengths too, so "shop" does not equal "shop.lan".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

template <class Same>
void addOnce(std::vector<std::string>& list, std::string entry, Same same) {
    // The entry already listed stays, with its own spelling.
    if (std::none_of(list.begin(), list.end(), [&](const auto& e) { return same(e, entry); }))
        list.push_back(std::move(entry));
}

}  // namespace

SubjectAltNames subjectAltNames(const CertificateNames& names) {
    std::string host = names.hostName;
    if (!host.empty() && host.back() == '.')
        host.pop_back();  // the root's dot: "shop.lan." is "shop.lan"
    if (!isDnsName(host))
        throw std::invalid_argument("host name \"" + names.hostName +
                                    "\" cannot name a certificate: it takes letters, digits, '-' "
                                    "and '_' between dots");

    SubjectAltNames result;
    const auto sameName = [](const std::string& a, const std::string& b) {
        return sameDnsName(a, b);
    };
    addOnce(result.dnsNames, host, sameName);
    // "shop.lan" gives "shop.local"; a name without a dot is taken whole, as substr(0, npos) keeps
    // all of it. For "shop.local" the result is a duplicate and drops out.
    addOnce(result.dnsNames, host.substr(0, host.find('.')) + ".local", sameName);
    addOnce(result.dnsNames, "localhost", sameName);

    const auto sameText = [](const std::string& a, const std::string& b) { return a == b; };
    addOnce(result.ipAddresses, "127.0.0.1", sameText);
    addOnce(result.ipAddresses, "::1", sameText);
    for (const std::string& address : names.addresses) {
        // Skipped before parsing, so an address with a zone never throws.
        if (address.find('%') != std::string::npos)
            continue;
        boost::system::error_code ec;
        const ip::address parsed = ip::make_address(address, ec);
        if (ec)
            throw std::invalid_argument("\"" + address + "\" is no IP address");
        // Canonical text makes plain comparison enough: "0:0:0:0:0:0:0:1" becomes "::1", which is
        // listed already.
        addOnce(result.ipAddresses, parsed.to_string(), sameText);
    }
    return result;
}

CertificateNames certificateNames(std::string hostName,
                                  const std::vector<NetworkInterface>& interfaces) {
    CertificateNames names{std::move(hostName), {}};
    for (const NetworkInterface& networkInterface : interfaces)
        names.addresses.insert(names.addresses.end(), networkInterface.addresses.begin(),
                               networkInterface.addresses.end());
    return names;
}

std::string localHostName() {
#ifdef _WIN32
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "GetComputerNameEx");
    // On success size holds the length without the terminating null.
    return std::string(name, size);
#else
    char name[256] = {};  // POSIX: a host name has at most 255 bytes
    // The last byte is held back, so the text ends in a null even if the call fills all it is
    // given.
    if (::gethostname(name, sizeof name - 1) != 0)
        throw std::system_error(errno, std::generic_category(), "gethostname");
    return name;
#endif
}

}  // namespace marlinth
