// The auth manager on a session of the host's: HTTPS with the host's certificate authority,
// through a CONNECT proxy, with a user agent and a request timeout of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "support/connect_proxy.h"
#include "support/round_trip_fixture.h"
#include "test_certificates.h"

namespace tarlo {
namespace {

// The base fixture supplies the service emulator, the manager and the polling helper that these
// tests use.
class AuthTransportTest : public test::RoundTripTest {
protected:
    // The folder name includes the process id because the cases run as parallel processes that
    // would otherwise share and delete one folder.
    static void SetUpTestSuite() {
        // One folder per process: the test cases run as parallel processes under ctest.
        directory_ = new std::string(testing::TempDir() + "tarlo-auth-transport-tls-" +
                                     std::to_string(::getpid()));
        std::filesystem::create_directories(*directory_);
        certificates_ = new emulator::TestCertificates();
        // If generation fails, certificates_ is left null. Each test then asserts on it, and
        // serviceOptions records a failure instead of starting TLS without files.
        if (!emulator::generateTestCertificates(*directory_, certificates_)) {
            delete certificates_;
            certificates_ = nullptr;
        }
    }
    // The folder, with the generated keys and certificates in it, is removed once the whole suite
    // has finished.
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
        std::filesystem::remove_all(*directory_);
        delete directory_;
    }

    emulator::EmulatorOptions serviceOptions() override {
        if (certificates_ == nullptr) {
            ADD_FAILURE() << "openssl could not make the test certificates";
            return {};
        }
        // The service answers over TLS with a certificate signed by the test authority and
        // approves every request on its own, so a login completes without a wallet.
        return {.tls = emulator::TLSFiles{certificates_->serverCertificateFile,
                                          certificates_->serverPrivateKeyFile},
                .autoDecision = emulator::Decision::approve};
    }

    static inline std::string* directory_ = nullptr;
    static inline emulator::TestCertificates* certificates_ = nullptr;
};

TEST_F(AuthTransportTest, LoginThroughAProxyWithTheHostsAuthority) {
    ASSERT_NE(certificates_, nullptr);
    test::ConnectProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    // The session trusts the test authority in addition to its default ones, tunnels through the
    // local proxy, and sends its own user agent.
    manager_->setURLSession(
        platform::URLSession::make({.additionalCAFile = certificates_->caCertificateFile,
                                    .proxy = proxy.address(),
                                    .userAgent = "tarlo-host/2.0"}));
    test::Completions login;
    manager_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    ASSERT_TRUE(login.at(0).result.ok()) << login.at(0).result.error().description();
    EXPECT_TRUE(std::holds_alternative<TarloAuthToken>(*resultValue(login.at(0).result.value())));

    // Every request (prepare, result, token) went through the proxy's tunnels.
    EXPECT_GE(proxy.tunnelCount(), 1U);
    // Every tunnel must go to the service's loopback address and port. A tunnel to anywhere else
    // would show a request bypassing the expected route.
    for (const auto& line : proxy.requestLines()) {
        EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(service_.port()) + " HTTP/1.1");
    }
    const auto requests = service_.recordedRequests();
    // A login that completes makes exactly three requests to the service.
    ASSERT_EQ(requests.size(), 3U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("User-Agent"), "tarlo-host/2.0") << request.path;
    }
    EXPECT_TRUE(service_.violations().empty());
}

TEST_F(AuthTransportTest, SettingsThatFailReachTheHostAsNetworkErrorsWithTheirCause) {
    ASSERT_NE(certificates_, nullptr);
    struct Case {
        const char* name;
        // When no configuration is given, setURLSession gets null and the manager falls back to
        // the shared session, which does not trust the test authority.
        std::optional<platform::URLSessionConfiguration> configuration;  // none: the shared one
        const char* cause;  // in the error's description
    };
    const std::string deadProxy = "http://127.0.0.1:1";
    const std::vector<Case> cases = {
        {"the shared session does not know the authority", std::nullopt, "certificate"},
        {"the proxy is not there",
         platform::URLSessionConfiguration{.additionalCAFile = certificates_->caCertificateFile,
                                           .proxy = deadProxy},
         "port 1 "},
        {"a request slower than the session's timeout",
         platform::URLSessionConfiguration{.additionalCAFile = certificates_->caCertificateFile,
                                           .timeoutIntervalForRequest = 0.3},
         "Timeout was reached"},
    };
    // Only the last case reaches the service: its answer would come after three seconds.
    service_.setFault(emulator::Endpoint::prepare,
                      emulator::Fault{.status = 503, .delayMs = 3000, .times = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case installs a fresh session, so one case's settings never carry into the next.
        manager_->setURLSession(c.configuration ? platform::URLSession::make(*c.configuration)
                                                : nullptr);
        test::Completions login;
        manager_->logIn(login.handler());
        ASSERT_TRUE(until([&] { return login.count() == 1; }));
        const auto error = login.error(0);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, TarloError::networkError);
        ASSERT_NE(error->cause(), nullptr);
        EXPECT_EQ(error->cause()->member(), APIError::Member::transportError);
        EXPECT_NE(error->description().find(c.cause), std::string::npos) << error->description();
    }
    // None of the three logins registered a request with the service.
    EXPECT_TRUE(service_.registeredRequests().empty());
}

}  // namespace
}  // namespace tarlo
