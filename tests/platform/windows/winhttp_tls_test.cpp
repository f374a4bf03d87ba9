// The WinHTTP session's TLS against HTTPS servers beside the test program (tls_server.py, run by
// CTest before it: there is no OpenSSL on Windows to serve TLS with). The same cases as the
// libcurl session's TLS tests: extra authorities trusted on every connection, and every
// certificate that does not verify a clear transport error before the request leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/transport_error_codes.h"
#include "support/session_exchange.h"
#include "tarlo/platform/url_session.h"

namespace tarlo::platform {
namespace {

using namespace std::chrono_literals;

using Answer = test::SessionAnswer;
using test::exchange;

/// What tls_server.py started: its ports and files.
class TLSServers : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream file(directory_ + "/servers.json");
        const auto servers = nlohmann::json::parse(file, nullptr, false);
        ASSERT_TRUE(servers.is_object())
            << "no " << directory_ << "/servers.json: run the tests with ctest (its fixture "
            << "starts tests/platform/windows/tls_server.py)";
        goodPort_ = servers.value("good", 0);
        wrongNamePort_ = servers.value("wrong_name", 0);
        caFile_ = servers.value("ca", "");
        keyFile_ = servers.value("key", "");
    }

    URLRequest requestTo(int port, const std::string& path) const {
        return URLRequest(*URL::make("https://127.0.0.1:" + std::to_string(port) + path));
    }

    /// The requests the servers have read so far ("PORT METHOD PATH").
    std::vector<std::string> requestsRead() const {
        std::ifstream file(directory_ + "/requests.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    const std::string directory_ = TARLO_WINHTTP_TLS_DIR;
    int goodPort_ = 0;
    int wrongNamePort_ = 0;
    std::string caFile_;
    std::string keyFile_;
};

TEST_F(TLSServers, TrustsTheAdditionalAuthorityOnEveryConnection) {
    const auto session = URLSession::make({.additionalCAFile = caFile_});
    const std::size_t before = requestsRead().size();
    // The server closes each connection, so each request makes a new TLS connection.
    for (int i = 0; i < 3; ++i) {
        const Answer answer = exchange(*session, requestTo(goodPort_, "/close"));
        ASSERT_FALSE(answer.error.has_value()) << answer.error->description;
        const auto* http = dynamic_cast<const HTTPURLResponse*>(answer.response.get());
        ASSERT_NE(http, nullptr);
        EXPECT_EQ(http->statusCode(), 200);
        EXPECT_EQ(stringFromData(answer.data.value_or(Data())), "closed");
    }
    EXPECT_EQ(requestsRead().size(), before + 3);
}

TEST_F(TLSServers, ACertificateThatDoesNotVerifyIsATransportErrorBeforeTheRequestLeaves) {
    struct Case {
        std::string name;
        URLSessionConfiguration configuration;
        int port;
        int expectedCode;
        std::string inDescription;
    };
    const std::vector<Case> cases = {
        {"system authorities only",
         {},
         goodPort_,
         transport_error::kPeerFailedVerification,
         "WinHTTP error"},
        {"the authority, but the certificate names another host",
         {.additionalCAFile = caFile_},
         wrongNamePort_,
         transport_error::kPeerFailedVerification,
         "does not name the address"},
        {"missing authority file",
         {.additionalCAFile = directory_ + "/missing-ca.pem"},
         goodPort_,
         transport_error::kCACertificateBadFile,
         "missing-ca.pem"},
        {"authority file with no certificate",
         {.additionalCAFile = keyFile_},
         goodPort_,
         transport_error::kCACertificateBadFile,
         "no PEM certificate"},
        {"a folder as the authority file",
         {.additionalCAFile = directory_},
         goodPort_,
         transport_error::kCACertificateBadFile,
         ": not a regular file"},
    };
    const std::size_t before = requestsRead().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = URLSession::make(c.configuration);
        const Answer answer = exchange(*session, requestTo(c.port, "/echo"));
        ASSERT_TRUE(answer.error.has_value());
        EXPECT_EQ(answer.error->code, c.expectedCode) << answer.error->description;
        EXPECT_NE(answer.error->description.find(c.inDescription), std::string::npos)
            << answer.error->description;
        EXPECT_FALSE(answer.data.has_value());
        EXPECT_EQ(answer.response, nullptr);
    }
    EXPECT_EQ(requestsRead().size(), before) << "a request reached a server";
}

}  // namespace
}  // namespace tarlo::platform
