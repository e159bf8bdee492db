/*
 * Checks the making of a local certificate authority and of the TLS server certificate it signs,
 * from the choice of names through the files on disk to the printed report. Name selection is
 * tested on plain values; the other tests call makeLocalCertificate on a fresh folder and inspect
 * what it leaves there. They judge the files from outside: with the openssl command run in that
 * folder, with OpenSSL's library for times and serial numbers, and by raw bytes and modes. Some
 * call it repeatedly on one folder, because the first call makes the authority and later ones must
 * keep it. The working directory and the umask change along the way, so these tests cannot run on
 * parallel threads of one process.
 */
#include "core/local_certificate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "shared/print_ips.hpp"

#ifdef _WIN32
// The Windows C runtime has these two under a leading underscore; the code below uses the POSIX
// names on both platforms.
#define popen _popen
#define pclose _pclose
#else
#include <sys/stat.h>
#endif

namespace marlinth {
namespace {
namespace fs = std::filesystem;

const CertificateNames shop{
    "shop-pc", {"192.168.1.20", "fe80::1c2:3ff:fe45:6789%eth0", "2001:db8::20", "127.0.0.1"}};

// Binary mode keeps the bytes as they are on disk, which the size and equality checks rely on. A
// file that cannot be opened reads as an empty string, not as an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct CommandResult {
    // What pclose returned, or -1 when the command could not be started. On POSIX this is a wait
    // status, where exit code 1 reads as 256, so compare it with 0 and nothing else.
    int status;
    std::string output;  // standard output and error
};

// Runs the command through the shell, with standard error folded into the same pipe so that a
// failing test can print the reason.
CommandResult runCommand(const std::string& command) {
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {-1, "popen failed"};
    std::string output;
    char buffer[4096];
    // Reads until the command closes its output. Closing the pipe earlier could cut the command
    // off in mid-write and change its status.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    return {pclose(pipe), output};
}

// "openssl arguments" run in dir, so that arguments name its files by their
// bare names; the same command line for sh and cmd.
CommandResult opensslIn(const fs::path& dir, const std::string& arguments) {
    // The working directory belongs to the whole process, so it is put back before returning;
    // otherwise later tests would start in a folder that TearDown removes. The folder must exist
    // already, since current_path throws when it cannot enter it.
    const fs::path saved = fs::current_path();
    fs::current_path(dir);
    CommandResult result = runCommand("openssl " + arguments);
    fs::current_path(saved);
    return result;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Reads the first certificate in a PEM file, which in server.pem is the server's own and not the
// authority's behind it. The result is null when the file cannot be opened or parsed.
std::unique_ptr<X509, X509Free> readCertificate(const fs::path& path) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.string().c_str(), "rb"));
    return std::unique_ptr<X509, X509Free>(
        file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Positive when b is the later time. OpenSSL gives the difference as whole days plus a remainder
// of seconds with the same sign, so adding the two is right in both directions.
long long secondsBetween(const ASN1_TIME* a, const ASN1_TIME* b) {
    int days = 0;
    int seconds = 0;
    ASN1_TIME_diff(&days, &seconds, a, b);
    return days * 86400LL + seconds;
}

// Each test makes its certificates in a folder of its own, which it needs not create.
class LocalCertificateTest : public ::testing::Test {
protected:
    // Composes the path and creates nothing: the tests of refused names rely on the folder being
    // absent. The random part is in the parent, so a test can put a second folder beside dir_ and
    // have both removed together.
    void SetUp() override {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("local_certificate_test-" + std::to_string(random())) /
               "certificates";
    }
    // remove_all accepts a path that does not exist, so tests that never made the folder end here
    // without an error.
    void TearDown() override { fs::remove_all(dir_.parent_path()); }

    std::string file(const char* name) const { return (dir_ / name).string(); }

    // The openssl command's output, run in the folder; the test fails when it
    // reports an error.
    std::string openssl(const std::string& arguments) {
        const CommandResult result = opensslIn(dir_, arguments);
        EXPECT_EQ(result.status, 0) << "openssl " << arguments << ": " << result.output;
        return result.output;
    }

    void requireOpensslCommand() {
        if (runCommand("openssl version").status != 0)
            GTEST_SKIP() << "the openssl command is not installed";
    }

    fs::path dir_;
};

// Both lists are compared as whole vectors, so order, spelling and the absence of extra entries
// count as much as the entries themselves.
TEST(SubjectAltNamesTest, HostLocalhostLoopbackAndEachAddressOnceInCanonicalForm) {
    struct Case {
        const char* name;
        CertificateNames names;
        std::vector<std::string> dnsNames;
        std::vector<std::string> ipAddresses;
    };
    // In the domain case "shop-pc.example.lan." loses its final dot, and its first label gives
    // "shop-pc.local". "SHOP.local" would give itself again, so it stays single, and "LocalHost"
    // already stands for localhost, in the spelling it came with.
    const Case cases[] = {
        {"no addresses",
         {"shop-pc", {}},
         {"shop-pc", "shop-pc.local", "localhost"},
         {"127.0.0.1", "::1"}},
        {"addresses after the loopback ones, in the given order",
         {"shop-pc", {"192.168.1.20", "2001:db8::20", "10.0.0.7"}},
         {"shop-pc", "shop-pc.local", "localhost"},
         {"127.0.0.1", "::1", "192.168.1.20", "2001:db8::20", "10.0.0.7"}},
        {"duplicates and zoned link-local addresses go",
         {"shop-pc", {"::1", "192.168.1.20", "fe80::1%eth0", "192.168.1.20", "127.0.0.1"}},
         {"shop-pc", "shop-pc.local", "localhost"},
         {"127.0.0.1", "::1", "192.168.1.20"}},
        {"IPv6 in canonical text",
         {"shop-pc", {"2001:DB8:0:0::20", "2001:db8::20"}},
         {"shop-pc", "shop-pc.local", "localhost"},
         {"127.0.0.1", "::1", "2001:db8::20"}},
        {"a domain name keeps its first label for mDNS",
         {"shop-pc.example.lan.", {}},
         {"shop-pc.example.lan", "shop-pc.local", "localhost"},
         {"127.0.0.1", "::1"}},
        {"a .local name and localhost appear once, whatever their case",
         {"SHOP.local", {}},
         {"SHOP.local", "localhost"},
         {"127.0.0.1", "::1"}},
        {"localhost itself",
         {"LocalHost", {}},
         {"LocalHost", "LocalHost.local"},
         {"127.0.0.1", "::1"}},
        {"a Windows name with an underscore",
         {"SHOP_PC", {}},
         {"SHOP_PC", "SHOP_PC.local", "localhost"},
         {"127.0.0.1", "::1"}},
    };
    for (const auto& [name, names, dnsNames, ipAddresses] : cases) {
        SCOPED_TRACE(name);
        const SubjectAltNames result = subjectAltNames(names);
        EXPECT_EQ(result.dnsNames, dnsNames);
        EXPECT_EQ(result.ipAddresses, ipAddresses);
    }
}

TEST(CertificateNamesTest, EveryInterfacesAddressesInListingOrder) {
    // An interface without addresses adds nothing. Loopback and zoned addresses pass through
    // unchanged here; dropping or merging them is left to subjectAltNames.
    const std::vector<NetworkInterface> interfaces = {
        {"lo", {"127.0.0.1", "::1"}}, {"eth0", {}}, {"wlan0", {"10.0.0.7", "fe80::1%wlan0"}}};
    const CertificateNames names = certificateNames("shop-pc", interfaces);
    EXPECT_EQ(names.hostName, "shop-pc");
    EXPECT_EQ(names.addresses,
              (std::vector<std::string>{"127.0.0.1", "::1", "10.0.0.7", "fe80::1%wlan0"}));
}

// Runs against the real machine, so it needs a loopback interface that carries 127.0.0.1. The last
// check shows that whatever this host reports, zoned addresses included, is accepted as
// certificate names.
TEST(CertificateNamesTest, ThisMachineHasANameAndItsLoopbackAddress) {
    const CertificateNames names = certificateNames(localHostName(), listNetworkInterfaces());
    EXPECT_FALSE(names.hostName.empty());
    EXPECT_NE(std::find(names.addresses.begin(), names.addresses.end(), "127.0.0.1"),
              names.addresses.end());
    EXPECT_NO_THROW(subjectAltNames(names));
}

TEST_F(LocalCertificateTest, NamesNoCertificateCanCarryAreRefusedBeforeAnyFile) {
    const std::pair<const char*, CertificateNames> cases[] = {
        {"empty host name", {"", {}}},
        {"space", {"shop pc", {}}},
        {"not ASCII", {"caf\xc3\xa9", {}}},
        {"empty label", {"shop..lan", {}}},
        {"label over 63", {std::string(64, 'a'), {}}},
        {"no IP address", {"shop-pc", {"192.168.1.300"}}},
        {"a name for an address", {"shop-pc", {"shop-pc.local"}}},
    };
    for (const auto& [name, names] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(makeLocalCertificate(dir_, names), std::invalid_argument);
        // The folder is still absent, so the names were checked before anything was created. This
        // also leaves the next row the same clean start.
        EXPECT_FALSE(fs::exists(dir_));
    }
}

TEST_F(LocalCertificateTest, ServerCertificateVerifiesForEachNameUnderTheAuthority) {
    requireOpensslCommand();
    const MadeCertificate made = makeLocalCertificate(dir_, shop);
    EXPECT_TRUE(made.authorityMade);
    EXPECT_EQ(made.caFile, file("ca.pem"));
    EXPECT_EQ(made.serverFile, file("server.pem"));
    EXPECT_EQ(made.serverKeyFile, file("server-key.pem"));

    // The flag is the verdict openssl must reach. The empty option tests the chain and purpose
    // alone; the last three rows show that names outside the list fail, among them the link-local
    // address that was given but dropped.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"-verify_hostname shop-pc", true},
        {"-verify_hostname shop-pc.local", true},
        {"-verify_hostname localhost", true},
        {"-verify_ip 127.0.0.1", true},
        {"-verify_ip ::1", true},
        {"-verify_ip 192.168.1.20", true},
        {"-verify_ip 2001:db8::20", true},
        {"-verify_hostname other-pc", false},
        {"-verify_ip 192.168.1.21", false},
        {"-verify_ip fe80::1c2:3ff:fe45:6789", false},
    };
    for (const auto& [option, verifies] : cases) {
        SCOPED_TRACE(option);
        const CommandResult result =
            opensslIn(dir_, "verify -x509_strict -purpose sslserver -CAfile ca.pem " + option +
                                " server.pem");
        EXPECT_EQ(result.status == 0, verifies) << result.output;
        if (verifies) {
            // Standard error is part of the output, so this exact match also rules out warnings.
            EXPECT_EQ(result.output, "server.pem: OK\n");
        }
    }

    // The chain the relay sends: its own certificate, then the authority's.
    const std::string chain = readText(made.serverFile);
    const std::string authority = readText(made.caFile);
    // Guards the subtraction below: with a chain shorter than the authority, the unsigned
    // difference would wrap and substr would throw.
    ASSERT_GT(chain.size(), authority.size());
    EXPECT_EQ(chain.substr(chain.size() - authority.size()), authority);
    // The search starts at 1 to pass over the server's own header at offset 0. The next header
    // must be exactly where the authority's bytes begin, so one certificate precedes it and no
    // more.
    EXPECT_EQ(chain.find("-----BEGIN CERTIFICATE-----", 1), chain.size() - authority.size());
}

TEST_F(LocalCertificateTest, ServerNamesAreExactlyTheHostLocalhostAndEachAddress) {
    requireOpensslCommand();
    const MadeCertificate made = makeLocalCertificate(dir_, shop);
    const std::vector<std::string> names = {
        "DNS:shop-pc", "DNS:shop-pc.local", "DNS:localhost",  "IP:127.0.0.1",
        "IP:::1",      "IP:192.168.1.20",   "IP:2001:db8::20"};
    EXPECT_EQ(made.serverNames, names);
    // openssl prints IPv6 addresses uncompressed and in capitals, so ::1 appears as
    // 0:0:0:0:0:0:0:1 though serverNames has the short form. Comparing the full text makes an
    // extra name fail too.
    EXPECT_EQ(openssl("x509 -noout -ext subjectAltName -in server.pem"),
              "X509v3 Subject Alternative Name: \n"
              "    DNS:shop-pc, DNS:shop-pc.local, DNS:localhost, IP Address:127.0.0.1, "
              "IP Address:0:0:0:0:0:0:0:1, IP Address:192.168.1.20, "
              "IP Address:2001:DB8:0:0:0:0:0:20\n");
}

TEST_F(LocalCertificateTest, ExtensionsMakeOneAnAuthorityAndTheOtherATlsServer) {
    requireOpensslCommand();
    makeLocalCertificate(dir_, shop);
    // pathlen:0 lets the authority sign server certificates but no further authority below it.
    // Extended key usage is asked of both files; openssl prints the extensions that are present,
    // so the authority's expected text also proves it has none.
    const std::pair<std::string, std::string> cases[] = {
        // RFC 2253's form, which every OpenSSL prints alike.
        {"-subject -issuer -nameopt RFC2253 -in ca.pem",
         "subject=CN=Marlinth local authority (shop-pc)\n"
         "issuer=CN=Marlinth local authority (shop-pc)\n"},
        {"-ext basicConstraints,keyUsage,extendedKeyUsage -in ca.pem",
         "X509v3 Basic Constraints: critical\n    CA:TRUE, pathlen:0\n"
         "X509v3 Key Usage: critical\n    Certificate Sign, CRL Sign\n"},
        {"-subject -issuer -nameopt RFC2253 -in server.pem",
         "subject=CN=shop-pc\nissuer=CN=Marlinth local authority (shop-pc)\n"},
        {"-ext basicConstraints,keyUsage,extendedKeyUsage -in server.pem",
         "X509v3 Basic Constraints: critical\n    CA:FALSE\n"
         "X509v3 Key Usage: critical\n    Digital Signature\n"
         "X509v3 Extended Key Usage: \n    TLS Web Server Authentication\n"},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(openssl("x509 -noout " + arguments), expected);
    }

    // The server's certificate names its authority's key, and both are v3, ECDSA P-256.
    const std::string authority = openssl("x509 -noout -text -in ca.pem");
    const std::string server = openssl("x509 -noout -text -in server.pem");
    // Returns the line that follows the heading's line. A missing heading gives a text naming that
    // heading, so two different missing identifiers compare unequal and cannot pass for a match.
    const auto after = [](const std::string& text, const std::string& heading) {
        const std::size_t start = text.find(heading);
        if (start == std::string::npos)
            return std::string("(no " + heading + ")");
        const std::size_t line = text.find('\n', start) + 1;
        return text.substr(line, text.find('\n', line) - line);
    };
    EXPECT_EQ(after(server, "Authority Key Identifier"),
              after(authority, "Subject Key Identifier"));
    EXPECT_NE(after(server, "Subject Key Identifier"), after(authority, "Subject Key Identifier"));
    for (const std::string* text : {&authority, &server}) {
        EXPECT_NE(text->find("Version: 3 (0x2)"), std::string::npos);
        EXPECT_NE(text->find("ASN1 OID: prime256v1"), std::string::npos);
        EXPECT_NE(text->find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    }
}

TEST_F(LocalCertificateTest, AuthorityLivesTenYearsAndServerUnder398DaysFromAnHourAgo) {
    // The two clock readings bracket the call. If it ran between 10:00:00 and 10:00:02, notBefore
    // must lie between 09:00:00 and 09:00:02.
    const std::time_t before = std::time(nullptr);
    const MadeCertificate made = makeLocalCertificate(dir_, shop);
    const std::time_t after = std::time(nullptr);
    // Lifetimes are counted from the backdated start: 3652 days are ten years of 365 plus two leap
    // days, and 397 stays a day under the 398 checked below.
    const std::pair<std::string, long long> cases[] = {
        {made.caFile, 3652 * 86400LL},
        {made.serverFile, 397 * 86400LL},
    };
    for (const auto& [path, lifetime] : cases) {
        SCOPED_TRACE(path);
        const auto certificate = readCertificate(path);
        ASSERT_TRUE(certificate);
        const ASN1_TIME* notBefore = X509_get0_notBefore(certificate.get());
        EXPECT_EQ(secondsBetween(notBefore, X509_get0_notAfter(certificate.get())), lifetime);
        // Valid since an hour before it was made.
        EXPECT_GE(ASN1_TIME_cmp_time_t(notBefore, before - 3600), 0);
        EXPECT_LE(ASN1_TIME_cmp_time_t(notBefore, after - 3600), 0);

        // ASN1_INTEGER_to_BN allocates a number that the caller must free, while the get0 calls
        // lend pointers owned by the certificate. Exactly 128 bits means the top bit is set, so
        // the length cannot vary from run to run.
        const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
            ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate.get()), nullptr), BN_free);
        EXPECT_EQ(BN_num_bits(serial.get()), 128);
        EXPECT_FALSE(BN_is_negative(serial.get()));
    }
    const auto server = readCertificate(made.serverFile);
    EXPECT_LE(secondsBetween(X509_get0_notBefore(server.get()), X509_get0_notAfter(server.get())),
              398 * 86400LL);
    // The reported expiry must agree with the certificate to the second, since that is the
    // resolution of both time_t and the certificate's time.
    std::time_t notAfter = std::chrono::system_clock::to_time_t(made.serverNotAfter);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(server.get()), notAfter), 0);
}

TEST_F(LocalCertificateTest, EachKeyIsAP256KeyOfItsCertificate) {
    requireOpensslCommand();
    makeLocalCertificate(dir_, shop);
    const std::pair<const char*, const char*> cases[] = {
        {"ca.pem", "ca-key.pem"},
        {"server.pem", "server-key.pem"},
    };
    for (const auto& [certificate, key] : cases) {
        SCOPED_TRACE(key);
        const std::string keyText = openssl(std::string("pkey -noout -text -in ") + key);
        EXPECT_NE(keyText.find("ASN1 OID: prime256v1"), std::string::npos) << keyText;
        // The public half derived from the private key must equal the one inside the certificate;
        // both commands print it in the same PEM form, so text comparison is enough.
        EXPECT_EQ(openssl(std::string("pkey -pubout -in ") + key),
                  openssl(std::string("x509 -noout -pubkey -in ") + certificate));
    }
    EXPECT_NE(openssl("pkey -pubout -in ca-key.pem"), openssl("pkey -pubout -in server-key.pem"));
}

TEST_F(LocalCertificateTest, FingerprintIsTheSha256OfTheAuthority) {
    requireOpensslCommand();
    const MadeCertificate made = makeLocalCertificate(dir_, shop);
    // 32 bytes of two hex digits with a colon between neighbours: 32 * 3 - 1 = 95 characters.
    EXPECT_EQ(made.authorityFingerprint.size(), 32u * 3 - 1);
    // "sha256 Fingerprint=AB:..." (OpenSSL 1.1 wrote "SHA256").
    const std::string printed = openssl("x509 -noout -fingerprint -sha256 -in ca.pem");
    // Cutting after the equals sign removes the label, whose case varies. Without such a sign,
    // npos + 1 wraps to 0, the whole text is compared and the test fails.
    EXPECT_EQ(printed.substr(printed.find('=') + 1), made.authorityFingerprint + "\n");
}

#ifndef _WIN32
TEST_F(LocalCertificateTest, KeysAreOwnerOnlyAndCertificatesReadableWhateverTheUmask) {
    // Keeps the permission bits with setuid, setgid and sticky, and masks off the file type. If
    // stat fails, the zeroed struct gives mode 0, which matches no expected value.
    const auto modeOf = [](const fs::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 07777;
    };
    // Mask 0 exposes modes left too wide, and 077 exposes modes that lean on the umask: a plain
    // create would turn 0644 and 0640 into 0600.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(dir_);
        // The umask is process-wide, so it is restored before the checks and the next round. The
        // folder was removed first, so its own mode is also set under this mask.
        const mode_t saved = ::umask(mask);
        makeLocalCertificate(dir_, shop);  // the authority, then the server
        makeLocalCertificate(dir_, shop);  // the server again, over its files
        ::umask(saved);

        // Made as the package makes /etc/marlinth.
        EXPECT_EQ(modeOf(dir_), 02750u);
        const std::pair<const char*, unsigned> files[] = {
            {"ca.pem", 0644}, {"ca-key.pem", 0600}, {"server.pem", 0644}, {"server-key.pem", 0640}};
        for (const auto& [name, mode] : files) EXPECT_EQ(modeOf(dir_ / name), mode) << name;
        // Nothing else, no temporary file left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
    }
}
#endif

TEST_F(LocalCertificateTest, RunningAgainKeepsTheAuthorityAndRenewsTheServerForNewAddresses) {
    requireOpensslCommand();
    const MadeCertificate first = makeLocalCertificate(dir_, shop);
    // The contents are copied now because the second run writes to the same paths; reading them
    // later would compare files with themselves.
    const std::string authority = readText(first.caFile);
    const std::string authorityKey = readText(file("ca-key.pem"));
    const std::string server = readText(first.serverFile);
    const std::string serverKey = readText(first.serverKeyFile);

    const MadeCertificate second = makeLocalCertificate(dir_, {"shop-pc", {"10.0.0.7"}});
    EXPECT_FALSE(second.authorityMade);
    EXPECT_EQ(second.authorityFingerprint, first.authorityFingerprint);
    EXPECT_EQ(readText(second.caFile), authority);
    EXPECT_EQ(readText(file("ca-key.pem")), authorityKey);
    EXPECT_NE(readText(second.serverFile), server);
    EXPECT_NE(readText(second.serverKeyFile), serverKey);

    // Given addresses follow the two loopback ones, so the single new address comes last.
    EXPECT_EQ(second.serverNames.back(), "IP:10.0.0.7");
    const std::string names = openssl("x509 -noout -ext subjectAltName -in server.pem");
    EXPECT_NE(names.find("IP Address:10.0.0.7"), std::string::npos) << names;
    // The old address is gone: the names come from the second call alone and are not merged with
    // those in the existing certificate.
    EXPECT_EQ(names.find("IP Address:192.168.1.20"), std::string::npos) << names;
    // The new certificate verifies under the kept ca.pem, so a device that already trusts this
    // authority needs no new installation.
    EXPECT_EQ(openssl("verify -purpose sslserver -CAfile ca.pem -verify_ip 10.0.0.7 server.pem"),
              "server.pem: OK\n");
    EXPECT_EQ(openssl("pkey -pubout -in server-key.pem"),
              openssl("x509 -noout -pubkey -in server.pem"));
}

TEST_F(LocalCertificateTest, OneAuthorityFileWithoutTheOtherIsRefusedAndLeftAlone) {
    for (const char* lone : {"ca.pem", "ca-key.pem"}) {
        SCOPED_TRACE(lone);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // makeLocalCertificate looks at the folder.
        std::ofstream(dir_ / lone) << "kept as it is";
        // Caught by hand, not with EXPECT_THROW, because the message must name the lone file. An
        // exception of another type is not caught here and fails the test.
        try {
            makeLocalCertificate(dir_, shop);
            ADD_FAILURE() << "made a certificate beside a lone " << lone;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(file(lone)), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(readText(dir_ / lone), "kept as it is");
        // One entry means that neither the missing half nor a server file was written before the
        // refusal.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

TEST_F(LocalCertificateTest, AnAuthorityKeyOfAnotherCertificateIsRefused) {
    // Beside dir_ under the same random parent, so TearDown removes it as well.
    const fs::path other = dir_.parent_path() / "other";
    makeLocalCertificate(dir_, shop);
    // The same host name gives both authorities the same subject, so the swapped key can be told
    // apart by its key material but not by name.
    makeLocalCertificate(other, shop);
    fs::copy_file(other / "ca-key.pem", dir_ / "ca-key.pem", fs::copy_options::overwrite_existing);
    const std::string server = readText(dir_ / "server.pem");
    try {
        makeLocalCertificate(dir_, shop);
        ADD_FAILURE() << "signed with a key that is not the authority's";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("is not the key of"), std::string::npos)
            << error.what();
    }
    // The earlier server certificate is unchanged, so the mismatch was found before anything
    // replaced it.
    EXPECT_EQ(readText(dir_ / "server.pem"), server);
}

TEST_F(LocalCertificateTest, ReportSaysMadeOrKeptTheFingerprintTheFileToInstallAndTheOptions) {
    // The order matters: the first run finds no folder and makes the authority, and the second
    // finds it and keeps it. The wording then turns from each device to any other device.
    const std::pair<std::string, std::string> runs[] = {
        {"Made a new certificate authority: ", "Install " + file("ca.pem") + " on each device"},
        {"Kept the certificate authority: ", "install " + file("ca.pem") + " on any other device"},
    };
    for (const auto& [authority, install] : runs) {
        SCOPED_TRACE(authority);
        const MadeCertificate made = makeLocalCertificate(dir_, shop);
        const std::string report = certificateReport(made);
        const std::string expected[] = {
            authority + file("ca.pem") + "\n",
            "SHA-256 fingerprint: " + made.authorityFingerprint + "\n",
            install,
            "--tls-cert " + file("server.pem") + " --tls-key " + file("server-key.pem") + "\n",
            "DNS:shop-pc, DNS:shop-pc.local, DNS:localhost, IP:127.0.0.1, IP:::1, "
            "IP:192.168.1.20, IP:2001:db8::20",
        };
        // Parts are searched for separately, so the report may reorder its lines or add text
        // between them without failing here.
        for (const std::string& part : expected)
            EXPECT_NE(report.find(part), std::string::npos) << part << "\nin\n" << report;
    }
}

}  // namespace
}  // namespace marlinth
