#pragma once
// A certificate authority and a server certificate made with openssl at test
// time, for real TLS on loopback. The server certificate names localhost,
// 127.0.0.1 and every host under the reserved .example domain.
#include <string>

namespace TestSupport {

struct TestCertificates {
    std::string dir;
    std::string caCert;      // trusts serverCert
    std::string serverCert;
    std::string serverKey;
    std::string otherCaCert; // a CA that did not sign serverCert
};

// Made once per test program in a temporary folder; empty dir on failure.
const TestCertificates& testCertificates();

// A temporary folder removed when the program ends.
std::string makeTempDir(const std::string& tag);

} // namespace TestSupport
