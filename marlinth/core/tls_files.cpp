/*
 * Loads the relay's certificate and key, then words a warning if the certificate's end is near or
 * past. The end date comes from the credentials just loaded, so a failed load throws before any
 * date is looked at.
 */
#include "core/tls_files.hpp"

#include "core/utc_timestamp.hpp"

namespace marlinth {
namespace {

constexpr auto warnAhead = std::chrono::hours(24 * 30);

std::string dateOf(std::chrono::system_clock::time_point when) {
    return utcText(when, "%Y-%m-%d");
}

}  // namespace

std::optional<std::string> expiryWarning(const std::string& certificateFile,
                                         std::chrono::system_clock::time_point notAfter,
                                         std::chrono::system_clock::time_point now) {
    if (notAfter <= now)
        return "the TLS certificate " + certificateFile + " expired on " + dateOf(notAfter) +
               ": devices refuse it; renew it (marlinth-headless --make-certificate DIR) "
               "and reload";
    // Exactly 30 days left still warns.
    if (notAfter - now > warnAhead)
        return std::nullopt;
    // Whole days, rounded down: 17 days and 23 hours are 431 hours, and 431 / 24 gives 17. On the
    // last day the text says "in 0 days".
    const auto days = std::chrono::duration_cast<std::chrono::hours>(notAfter - now).count() / 24;
    return "the TLS certificate " + certificateFile + " expires on " + dateOf(notAfter) + ", in " +
           std::to_string(days) + (days == 1 ? " day" : " days") +
           ": renew it (marlinth-headless --make-certificate DIR) and reload";
}

TlsFiles readTlsFiles(const std::string& certificateFile, const std::string& keyFile,
                      std::chrono::system_clock::time_point now) {
    TlsFiles files;
    files.credentials = vesk::TlsCredentials::fromPemFiles(certificateFile, keyFile);
    files.warning = expiryWarning(certificateFile, files.credentials->notAfter(), now);
    return files;
}

}  // namespace marlinth
