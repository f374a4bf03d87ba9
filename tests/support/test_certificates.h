// A certificate authority and a server certificate made at test time with the openssl command.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tarlo::test {

/// A throw-away certificate authority and a certificate it signed for the server names
/// 127.0.0.1 and localhost, in a temporary directory removed on destruction.
class TestCertificates {
public:
    /// Runs the openssl command; no value (and a message in `error`) when it fails.
    static std::unique_ptr<TestCertificates> make(std::string& error);
    ~TestCertificates();

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    /// The authority's certificate (PEM).
    std::string authorityCertificatePath() const { return directory_ + "/ca.pem"; }
    /// The server's certificate (PEM) and its private key.
    std::string serverCertificatePath() const { return directory_ + "/server.pem"; }
    std::string serverKeyPath() const { return directory_ + "/server.key"; }

private:
    explicit TestCertificates(std::string directory) : directory_(std::move(directory)) {}
    std::string directory_;
};

}  // namespace tarlo::test
