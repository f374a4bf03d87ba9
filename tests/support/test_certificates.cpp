/*
 * Creates a temporary directory with mkdtemp and writes an extensions file into it. It then runs
 * three openssl commands through the shell: a self-signed P-256 authority, a server key with its
 * signing request, and the authority's signature over that request using the extensions. The
 * object owns the directory from just after mkdtemp, so an early failure return still removes it
 * in the destructor. Both certificates are valid for two days.
 */
#include "support/test_certificates.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tarlo::test {

std::unique_ptr<TestCertificates> TestCertificates::make(std::string& error) {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the directory's real
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarlo-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a temporary directory";
        return nullptr;
    }
    std::unique_ptr<TestCertificates> certificates(new TestCertificates(pattern));
    const std::string& dir = certificates->directory_;
    {
        std::ofstream extensions(dir + "/server.ext");
        extensions << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "basicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\n";
    }
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::vector<std::string> commands = {
        "openssl req -x509 " + key + " -keyout '" + dir + "/ca.key' -out '" + dir +
            "/ca.pem' -days 2 -subj '/CN=Tarlo Test CA'"
            " -addext 'basicConstraints=critical,CA:TRUE'"
            " -addext 'keyUsage=critical,keyCertSign,cRLSign'",
        "openssl req " + key + " -keyout '" + dir + "/server.key' -out '" + dir +
            "/server.csr' -subj '/CN=127.0.0.1'",
        "openssl x509 -req -in '" + dir + "/server.csr' -CA '" + dir + "/ca.pem' -CAkey '" + dir +
            "/ca.key' -CAcreateserial -out '" + dir + "/server.pem' -days 2 -extfile '" + dir +
            "/server.ext'",
    };
    for (const auto& command : commands) {
        // Paths are single-quoted for the shell and output is discarded, so only the exit status
        // reveals a failure, and the message names the failing command.
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            error = "failed: " + command;
            return nullptr;
        }
    }
    return certificates;
}

TestCertificates::~TestCertificates() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace tarlo::test
