/*
 * Makes a certificate for this machine's host name and interface addresses and prints the report
 * only once that has succeeded; a std::exception on the way becomes a line on err and status 2.
 */
#include "headless/certificate_command.hpp"

#include <exception>

#include "core/certificate_names.hpp"
#include "core/local_certificate.hpp"
#include "shared/print_ips.hpp"

namespace marlinth {

int runMakeCertificate(const std::string& dir, std::FILE* out, std::FILE* err) {
    try {
        const MadeCertificate made =
            makeLocalCertificate(dir, certificateNames(localHostName(), listNetworkInterfaces()));
        std::fputs(certificateReport(made).c_str(), out);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(err, "marlinth-headless: %s\n", e.what());
        return 2;
    }
}

}  // namespace marlinth
