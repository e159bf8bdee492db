/*
 * Keeps a small certificate authority in a folder and signs a server certificate for this machine
 * with it, using OpenSSL; a report then tells the user what to install and how to start the relay.
 * The authority is read if its two files exist and made if neither does, so devices that trust it
 * go on doing so while the server's key and certificate are replaced on each run. A certificate is
 * built unsigned, given its extensions and signed last. OpenSSL failures go through check to fail,
 * which turns its error queue into an exception, and Owned frees what was made up to then.
 */
#include "core/local_certificate.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/atomic_file.hpp"
#include "core/secret_file.hpp"
#include "core/utc_timestamp.hpp"

namespace marlinth {
namespace fs = std::filesystem;

namespace {

// Ten years, leap days included: the devices install the authority once.
constexpr int authorityDays = 3652;
// Within the 398 days that Apple and Chrome allow a TLS server certificate.
constexpr int serverDays = 397;
// A device whose clock is a little behind still accepts a fresh certificate.
constexpr long clockSkewSeconds = 3600;

// One deleter with an overload for each type. ASN1_TIME is the same struct as ASN1_STRING in
// OpenSSL, so that overload also serves Owned<ASN1_TIME>. Freeing a GENERAL_NAMES frees its
// entries as well.
struct OpenSslFree {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// what, then OpenSSL's reasons, oldest first.
[[noreturn]] void fail(const std::string& what) {
    std::string message = what;
    // Each call takes the oldest entry off the thread's queue and returns 0 once it is empty, so
    // no reason is left over to turn up in a later message.
    while (const unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += std::string(": ") + reason;
    }
    throw std::runtime_error(message);
}

// Hands a non-null pointer through, so that an allocating call can be wrapped right where an Owned
// takes it over.
template <class T>
T* check(T* made, const char* what) {
    if (!made)
        fail(what);
    return made;
}

// Callers must compare the result themselves. Some OpenSSL functions report failure as -1, which
// would convert to true if passed as it is.
void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        throw std::system_error(errno, std::generic_category(), "read " + path.string());
    std::ostringstream contents;
    // An empty file sets only the stream's fail bit here and yields an empty string, which the PEM
    // reader then refuses.
    contents << in.rdbuf();
    return contents.str();
}

// The BIO reads text in place without copying it, so text must outlive the BIO.
Owned<BIO> readOnlyBio(const std::string& text) {
    return Owned<BIO>(check(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), "BIO"));
}

// write gets a memory BIO and returns OpenSSL's 1 for success; the two pemOf overloads differ only
// in that call.
template <class Write>
std::string pemText(Write write) {
    Owned<BIO> bio(check(BIO_new(BIO_s_mem()), "BIO"));
    check(write(bio.get()) == 1, "PEM encoding");
    char* data = nullptr;
    // data points into the BIO's own buffer and has no terminating zero, so it is copied by size
    // before the BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(X509* certificate) {
    return pemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
}

std::string pemOf(EVP_PKEY* key) {
    // Unencrypted PKCS#8: the relay starts unattended; the file's mode guards it.
    return pemText([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// EVP_PKEY_Q_keygen is variadic and reads the curve's name as a char*, hence the cast.
Owned<EVP_PKEY> newKey() {
    // P-256: what every TLS client takes, and Apple's minimum for ECDSA.
    return Owned<EVP_PKEY>(
        check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256")), "EC key"));
}

// A certificate of key for commonName, valid from an hour ago for days, with a
// random positive 128-bit serial; unsigned, without extensions.
Owned<X509> newCertificate(EVP_PKEY* key, std::string commonName, std::time_t now, int days) {
    Owned<X509> certificate(check(X509_new(), "X509"));
    X509* x = certificate.get();
    check(X509_set_version(x, X509_VERSION_3) == 1, "X509 version");

    Owned<BIGNUM> serial(check(BN_new(), "BIGNUM"));
    // BN_RAND_TOP_ONE sets the highest bit, so the serial is never 0 and always has 128
    // significant bits. With the zero byte that keeps it positive it takes 17 bytes in DER, within
    // the 20 that RFC 5280 allows.
    check(BN_rand(serial.get(), 128, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "serial");
    // Writes into the serial number that the certificate itself holds, so there is no result to
    // free.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)), "serial");

    // OpenSSL refuses a common name of more than 64 characters. The authority's name spends 27 on
    // its fixed text, so a host name over 37 is cut there. Clients match a server by its
    // subjectAltName, which keeps the full name.
    commonName.resize(std::min<std::size_t>(commonName.size(), ub_common_name));
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "subject name");

    // Both dates move back by the same hour, so the span stays exactly days. Made at 12:00, a
    // server certificate runs from 11:00 today to 11:00 on the 397th day after, and does not grow
    // an hour past its limit.
    check(ASN1_TIME_adj(X509_getm_notBefore(x), now, 0, -clockSkewSeconds), "notBefore");
    check(ASN1_TIME_adj(X509_getm_notAfter(x), now, days, -clockSkewSeconds), "notAfter");
    check(X509_set_pubkey(x, key) == 1, "public key");
    return certificate;
}

// value in the notation of openssl's x509v3_config; issuer is the signer.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    // The context tells the extension code whose keys to use: "hash" is taken over the subject's
    // public key, "keyid" is copied from the issuer's key identifier. The subject's key must
    // therefore be set already, as newCertificate does.
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(
        check(X509V3_EXT_conf_nid(nullptr, &context, nid, value), OBJ_nid2sn(nid)));
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    check(X509_add_ext(certificate, extension.get(), -1) == 1, OBJ_nid2sn(nid));
}

void addSubjectAltNames(X509* certificate, const SubjectAltNames& names) {
    Owned<GENERAL_NAMES> list(check(sk_GENERAL_NAME_new_null(), "subjectAltName"));
    const auto add = [&](int type, ASN1_STRING* value) {
        GENERAL_NAME* entry = check(GENERAL_NAME_new(), "subjectAltName");
        // From here entry owns value, and once pushed the list owns entry; freeing the list later
        // releases them all.
        GENERAL_NAME_set0_value(entry, type, value);
        if (sk_GENERAL_NAME_push(list.get(), entry) == 0) {
            // A failed push leaves entry with us; freeing it frees its value too.
            GENERAL_NAME_free(entry);
            fail("subjectAltName");
        }
    };
    for (const std::string& dnsName : names.dnsNames) {
        ASN1_IA5STRING* value = check(ASN1_IA5STRING_new(), "subjectAltName");
        if (ASN1_STRING_set(value, dnsName.data(), static_cast<int>(dnsName.size())) != 1) {
            ASN1_IA5STRING_free(value);
            fail("subjectAltName");
        }
        add(GEN_DNS, value);
    }
    for (const std::string& address : names.ipAddresses)
        add(GEN_IPADD, check(a2i_IPADDRESS(address.c_str()), "subjectAltName IP"));
    // This encodes the list into the certificate and leaves the list itself to its Owned. The
    // default flag makes it an error if the extension is already there.
    check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) ==
              1,
          "subjectAltName");
}

// Has to come after the last change to the certificate, since the signature covers its names,
// dates and extensions. X509_sign returns the signature's length, not 1, hence the test for more
// than 0.
void sign(X509* certificate, EVP_PKEY* issuerKey) {
    check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "signing");
}

std::string fingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    check(X509_digest(certificate, EVP_sha256(), digest, &size) == 1, "fingerprint");
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    // Two hex digits a byte with colons between: the byte 0x0F gives "0F", and the 32 bytes of
    // SHA-256 give 95 characters.
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

struct Authority {
    Owned<X509> certificate;
    Owned<EVP_PKEY> key;
};

// Never a prompt on the terminal: an encrypted key is refused.
int noPassphrase(char*, int, int, void*) {
    return -1;
}

// Both texts stay in named locals because the BIOs read from them in place. The checks run from
// unreadable to unusable, and the first that fails decides the message.
Authority readAuthority(const fs::path& certificateFile, const fs::path& keyFile) {
    const std::string certificateText = readFile(certificateFile);
    const std::string keyText = readFile(keyFile);
    Authority authority{Owned<X509>(PEM_read_bio_X509(readOnlyBio(certificateText).get(), nullptr,
                                                      nullptr, nullptr)),
                        Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(readOnlyBio(keyText).get(), nullptr,
                                                                noPassphrase, nullptr))};
    if (!authority.certificate)
        fail(certificateFile.string() + " holds no PEM certificate");
    if (!authority.key)
        fail(keyFile.string() + " holds no unencrypted PEM private key");
    // With a key that does not belong to the certificate, signing would work but no device could
    // verify the result.
    if (X509_check_private_key(authority.certificate.get(), authority.key.get()) != 1)
        fail(keyFile.string() + " is not the key of " + certificateFile.string());
    // The function has several non-zero answers for different kinds of authority; only 0 means
    // none.
    if (X509_check_ca(authority.certificate.get()) == 0)
        fail(certificateFile.string() + " is no certificate authority");
    // The comparison gives -1 for a date that has passed and 0 for one it cannot read, so <= 0
    // refuses both.
    if (X509_cmp_current_time(X509_get0_notAfter(authority.certificate.get())) <= 0)
        fail("the authority " + certificateFile.string() +
             " has expired: move ca.pem and ca-key.pem away to make a new one, then install the "
             "new ca.pem on every device");
    return authority;
}

Authority newAuthority(const std::string& hostName, std::time_t now) {
    // The key comes first, as the certificate is built around its public half.
    Authority authority{nullptr, newKey()};
    authority.certificate = newCertificate(
        authority.key.get(), "Marlinth local authority (" + hostName + ")", now, authorityDays);
    X509* x = authority.certificate.get();
    // Issuer and subject are the same name: the authority signs itself.
    check(X509_set_issuer_name(x, X509_get_subject_name(x)) == 1, "issuer name");
    // It signs server certificates only, never another authority.
    addExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid:always" copies this identifier and would fail without it.
    addExtension(x, x, NID_subject_key_identifier, "hash");
    sign(x, authority.key.get());
    return authority;
}

// Seconds from a to b.
long long secondsBetween(const ASN1_TIME* a, const ASN1_TIME* b) {
    // Both parts carry the same sign, so they can be added: a day and an hour give 86400 + 3600 =
    // 90000. The result is negative when b is before a.
    int days = 0;
    int seconds = 0;
    check(ASN1_TIME_diff(&days, &seconds, a, b) == 1, "validity");
    return days * 86400LL + seconds;
}

// For a command that the user pastes into a shell: a path with a space or any other character
// outside this list goes between double quotes.
std::string quotedArgument(const std::string& path) {
    const bool plain =
        path.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/\\:._-+,=@") ==
        std::string::npos;
    return plain ? path : "\"" + path + "\"";
}

std::string utcDate(std::chrono::system_clock::time_point when) {
    return utcText(when, "%Y-%m-%d %H:%M UTC");
}

}  // namespace

// Can be run again at any time to follow changed addresses or renew the dates. The names and the
// state of the authority's files are checked before the folder is made or a file written.
MadeCertificate makeLocalCertificate(const fs::path& dir, const CertificateNames& names) {
    const SubjectAltNames altNames = subjectAltNames(names);  // refuses bad names before any file
    ERR_clear_error();  // the reasons of a failure below are its own
    // Absolute, because these paths end up in the report's command, which may be run from another
    // directory.
    const fs::path folder = fs::absolute(dir).lexically_normal();
    const fs::path caFile = folder / "ca.pem";
    const fs::path caKeyFile = folder / "ca-key.pem";
    const fs::path serverFile = folder / "server.pem";
    const fs::path serverKeyFile = folder / "server-key.pem";

    const bool haveCertificate = fs::exists(caFile);
    const bool haveKey = fs::exists(caKeyFile);
    if (haveCertificate != haveKey) {
        // A lone key may be the only copy of an authority that devices trust.
        const fs::path& there = haveCertificate ? caFile : caKeyFile;
        const fs::path& missing = haveCertificate ? caKeyFile : caFile;
        throw std::runtime_error(there.string() + " is there but " + missing.string() +
                                 " is not: put the missing file back, or, if no device trusts "
                                 "this authority, remove " +
                                 there.string() + " to make a new one");
    }

    MadeCertificate made;
#ifdef _WIN32
    fs::create_directories(folder);
#else
    made.folderMade = makeSecretFolder(folder.string()).value_or("");
#endif

    const std::time_t now = std::time(nullptr);
    made.authorityMade = !haveCertificate;
    Authority authority;
    if (made.authorityMade) {
        authority = newAuthority(names.hostName, now);
        // The key goes first; if writing the certificate then fails, the key is removed again.
        // Left alone it would stop the next run at the check for a lone file.
        writeFileAtomically(caKeyFile, pemOf(authority.key.get()), FileAccess::ownerOnly);
        try {
            writeFileAtomically(caFile, pemOf(authority.certificate.get()),
                                FileAccess::everyoneReads);
        } catch (...) {
            // No device can trust an authority that was never written whole.
            std::error_code ignored;
            // The overload with an error code does not throw, so the first failure is the one that
            // reaches the caller.
            fs::remove(caKeyFile, ignored);
            throw;
        }
    } else {
        authority = readAuthority(caFile, caKeyFile);
    }
    X509* ca = authority.certificate.get();

    Owned<EVP_PKEY> serverKey = newKey();
    Owned<X509> server = newCertificate(serverKey.get(), names.hostName, now, serverDays);
    X509* x = server.get();
    // Clients find the signer by this name, so it has to equal the authority's subject exactly.
    check(X509_set_issuer_name(x, X509_get_subject_name(ca)) == 1, "issuer name");
    // Past its authority a certificate is refused anyway: say so in its dates.
    if (secondsBetween(X509_get0_notAfter(ca), X509_get0_notAfter(x)) > 0)
        check(X509_set1_notAfter(x, X509_get0_notAfter(ca)) == 1, "notAfter");
    addExtension(x, ca, NID_basic_constraints, "critical,CA:FALSE");
    // Signing the handshake is all that an ECDSA key does in TLS, so no other use is granted.
    addExtension(x, ca, NID_key_usage, "critical,digitalSignature");
    addExtension(x, ca, NID_ext_key_usage, "serverAuth");
    addExtension(x, ca, NID_subject_key_identifier, "hash");
    addExtension(x, ca, NID_authority_key_identifier, "keyid:always");
    addSubjectAltNames(x, altNames);
    sign(x, authority.key.get());

    // The key first, so that a certificate never names a key that is not there.
    // The service runs as a user of its own and reads the key through its
    // group: the folder's (setgid /etc/marlinth gives "marlinth").
    writeFileAtomically(serverKeyFile, pemOf(serverKey.get()), FileAccess::ownerAndGroup);
    // The server's own certificate must be first: TLS sends the chain in this order, the signer
    // after what it signed.
    writeFileAtomically(serverFile, pemOf(x) + pemOf(ca), FileAccess::everyoneReads);

    made.authorityFingerprint = fingerprint(ca);
    made.caFile = caFile.string();
    made.serverFile = serverFile.string();
    made.serverKeyFile = serverKeyFile.string();
    Owned<ASN1_TIME> start(check(ASN1_TIME_set(nullptr, now), "time"));
    // Read back from the certificate, because the end may have been pulled in to the authority's.
    // Otherwise it lies 397 days less the hour of clock skew from now, 34297200 seconds.
    made.serverNotAfter = std::chrono::system_clock::from_time_t(now) +
                          std::chrono::seconds(secondsBetween(start.get(), X509_get0_notAfter(x)));
    for (const std::string& name : altNames.dnsNames) made.serverNames.push_back("DNS:" + name);
    for (const std::string& address : altNames.ipAddresses)
        made.serverNames.push_back("IP:" + address);
    return made;
}

// The fingerprint is in both branches, so a device added later can be checked against it too.
std::string certificateReport(const MadeCertificate& made) {
    std::string names;
    for (const std::string& name : made.serverNames) names += (names.empty() ? "" : ", ") + name;
    std::string report = made.folderMade;
    if (made.authorityMade) {
        report += "Made a new certificate authority: " + made.caFile + "\n";
        report += "Its SHA-256 fingerprint: " + made.authorityFingerprint + "\n";
        report += "Install " + made.caFile +
                  " on each device as a trusted certificate authority, and check that the device "
                  "shows this fingerprint (on an iPhone or iPad, then turn on full trust for it "
                  "in Settings > General > About > Certificate Trust Settings).\n";
    } else {
        report += "Kept the certificate authority: " + made.caFile + "\n";
        report += "Its SHA-256 fingerprint: " + made.authorityFingerprint + "\n";
        report += "Devices that trust it need nothing new; install " + made.caFile +
                  " on any other device.\n";
    }
    report +=
        "Keep ca-key.pem beside it private: whoever has it can make certificates your "
        "devices trust.\n";
    report += "Made the server certificate " + made.serverFile + " for " + names +
              ", valid until " + utcDate(made.serverNotAfter) +
              ". Make it again when these addresses change, and before that date.\n";
    report += "Start the relay with: --tls-cert " + quotedArgument(made.serverFile) +
              " --tls-key " + quotedArgument(made.serverKeyFile) + "\n";
    return report;
}

}  // namespace marlinth
