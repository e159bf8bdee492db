/*
 * Builds a fresh P-256 key and a certificate signed with that same key, then writes both as PEM
 * files whose paths carry the caller's name and the process id. The certificate's text is also
 * returned, so a client can trust it without reading the file. Steps that go through check() throw
 * when they fail.
 */
#include "support/test_certificate.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace marlinth::test {
namespace {

// The freeing function is a template argument, so the deleter holds no state, and the key and the
// certificate are freed on an exception too.
template <class T, void (*Free)(T*)>
struct Freed {
    void operator()(T* p) const noexcept { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freed<X509, X509_free>>;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate here, because it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension && X509_add_ext(certificate, extension, -1) == 1, "extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(extension);
}

std::string toPem(int (*write)(BIO*, const X509*), X509* certificate) {
    BIO* memory = BIO_new(BIO_s_mem());
    check(memory && write(memory, certificate) == 1, "PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    // data points into the BIO's own memory, so the text is copied out before BIO_free.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(memory);
    return pem;
}

void writeFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file && std::fwrite(text.data(), 1, text.size(), file) == text.size(), "write");
    std::fclose(file);
}

int processId() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

}  // namespace

TestCertificate makeTestCertificate(const std::string& name) {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Certificate certificate(X509_new());
    check(certificate != nullptr, "certificate");
    // Versions count from zero: 2 means v3, the first that may carry extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour ago, so a slightly slow clock still accepts it, until 60 * 60 * 24 * 30 =
    // 2,592,000 seconds, or 30 days, from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 30);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    X509_set_pubkey(certificate.get(), key.get());
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Signing comes last because the signature covers the fields and extensions set above.
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestCertificate made;
    // Tests run side by side, each its own process: the files are this one's.
    const std::string base =
        ::testing::TempDir() + "marlinth-" + name + "-" + std::to_string(processId());
    made.certificateFile = base + "-cert.pem";
    made.keyFile = base + "-key.pem";
    made.certificatePem = toPem(PEM_write_bio_X509, certificate.get());
    writeFile(made.certificateFile, made.certificatePem);
    BIO* keyOut = BIO_new(BIO_s_mem());
    // No cipher and no password: the key is written unencrypted and loads without a passphrase.
    check(keyOut && PEM_write_bio_PrivateKey(keyOut, key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) == 1,
          "key PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(keyOut, &data);
    writeFile(made.keyFile, std::string(data, static_cast<std::size_t>(size)));
    BIO_free(keyOut);
    return made;
}

}  // namespace marlinth::test
