// Test certificates for serving the emulator over HTTPS.
#pragma once

#include <string>

namespace tarlo::emulator {

struct TestCertificates {
    std::string caCertificateFile;      // <directory>/ca.pem: the test CA, to trust in clients
    std::string serverCertificateFile;  // <directory>/server.pem: for 127.0.0.1 and localhost
    std::string serverPrivateKeyFile;   // <directory>/server.key: unencrypted PEM
};

// Makes a test CA and a server certificate signed by it (subjectAltName IP:127.0.0.1 and
// DNS:localhost) in an existing `directory`, by running the `openssl` program. Its output goes to
// <directory>/openssl.log. Returns false when a step fails; `out` is filled only on success.
bool generateTestCertificates(const std::string& directory, TestCertificates* out);

}  // namespace tarlo::emulator
