#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/certificate_names.hpp"

namespace marlinth {

// What makeLocalCertificate left in its folder. Paths are absolute.
struct MadeCertificate {
    bool authorityMade = false;        // false: the folder's authority was kept
    std::string authorityFingerprint;  // SHA-256 of ca.pem's DER, "AB:CD:..."
    std::string caFile;                // ca.pem: what each device installs
    std::string serverFile;            // server.pem: the server's, then the authority's
    std::string serverKeyFile;         // server-key.pem
    std::chrono::system_clock::time_point serverNotAfter;
    std::vector<std::string> serverNames;  // "DNS:shop-pc", ..., "IP:127.0.0.1", ...
    std::string folderMade;                // what to say of dir if it was made, else empty
};

// Makes a server certificate for names in dir, signed by dir's own local
// authority (ca.pem, ca-key.pem), which it makes first when neither file is
// there; dir is created when missing (on POSIX systems as makeSecretFolder
// makes it: the package's mode for /etc/marlinth). Every run makes a new
// server key and certificate (server-key.pem, server.pem) and keeps the
// authority, so that devices which trust it go on trusting the server after
// its addresses change.
// On POSIX systems the authority's key is readable by its owner only, and
// the server's by its owner and group (the folder's, when it is setgid, as
// /etc/marlinth is: the service reads it so). Each file is
// replaced whole or not at all. Throws std::runtime_error (or a subclass)
// saying what is wrong: one of the authority's two files without the other,
// a key that does not match its certificate, an expired authority, a name of
// names that no certificate can carry, a file that cannot be written.
MadeCertificate makeLocalCertificate(const std::filesystem::path& dir,
                                     const CertificateNames& names);

// What to tell whoever ran it, in lines: whether the authority was made or
// kept, its fingerprint, the file to install on each device, and the relay's
// options for the server certificate.
std::string certificateReport(const MadeCertificate& made);

}  // namespace marlinth
