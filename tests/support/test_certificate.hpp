#pragma once

#include <string>

namespace marlinth::test {

// A self-signed ECDSA P-256 certificate for 127.0.0.1 and localhost, and its
// key, written as PEM files into a folder of the test's own. The
// certificate is its own authority: a client trusts exactly it.
struct TestCertificate {
    std::string certificateFile;
    std::string keyFile;
    std::string certificatePem;
};

// name tells the files apart; each call makes a new key.
TestCertificate makeTestCertificate(const std::string& name);

}  // namespace marlinth::test
