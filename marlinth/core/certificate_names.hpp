#pragma once

#include <string>
#include <vector>

#include "shared/print_ips.hpp"

namespace marlinth {

// What a server certificate of this machine is to answer to.
struct CertificateNames {
    std::string hostName;                // as the machine names itself ("shop-pc")
    std::vector<std::string> addresses;  // every address the machine has now, numeric text
};

// The subjectAltName entries of a server certificate for names: hostName,
// its first label with ".local" (as mDNS announces it) and localhost; then
// 127.0.0.1, ::1 and every address in names, in canonical text. Duplicates go;
// so do addresses with a zone ("fe80::1%eth0"): a certificate cannot name the
// link a link-local address belongs to.
struct SubjectAltNames {
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
};

// Throws std::invalid_argument when the host name is no DNS name (letters,
// digits, '-' and '_' in labels of up to 63 between dots) or an address is no
// IP address.
SubjectAltNames subjectAltNames(const CertificateNames& names);

// hostName with every address of interfaces, in listing order.
CertificateNames certificateNames(std::string hostName,
                                  const std::vector<NetworkInterface>& interfaces);

// This machine's name: gethostname, or the DNS host name on Windows. Throws
// std::system_error.
std::string localHostName();

}  // namespace marlinth
