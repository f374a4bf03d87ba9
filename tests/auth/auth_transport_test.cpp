// The auth manager on a session of the host's: HTTPS with the host's certificate authority,
// through a CONNECT proxy, with a user agent and a request timeout of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "support/connect_proxy.h"
#include "support/manual_main_queue.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"
#include "test_certificates.h"
#include "wallet_app_emulator.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using namespace std::chrono_literals;

/// The outcomes of one completion (every call), waited for with a bound.
class Calls {
public:
    CompletionHandler handler() {
        return [this](Result<ResultDictionary> result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
        };
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return results_.size();
    }
    Result<ResultDictionary> at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return results_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Result<ResultDictionary>> results_;
};

class AuthTransportTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // One folder per process: the test cases run as parallel processes under ctest.
        directory_ = new std::string(testing::TempDir() + "tarlo-auth-transport-tls-" +
                                     std::to_string(::getpid()));
        std::filesystem::create_directories(*directory_);
        certificates_ = new emulator::TestCertificates();
        if (!emulator::generateTestCertificates(*directory_, certificates_)) {
            delete certificates_;
            certificates_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
        std::filesystem::remove_all(*directory_);
        delete directory_;
    }

    void SetUp() override {
        ASSERT_NE(certificates_, nullptr) << "openssl could not make the test certificates";
        ASSERT_TRUE(service_.start({.tls = emulator::TLSFiles{certificates_->serverCertificateFile,
                                                              certificates_->serverPrivateKeyFile},
                                    .autoDecision = emulator::Decision::approve}));
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.host", {}));
        TarloApp::shared().configure(
            TarloConfigure("client.transport", 2, service_.baseURL(), std::nullopt));
        wallet_ = std::make_shared<emulator::WalletAppEmulator>(service_);
        platform::Application::setShared(wallet_);
        wallet_->setReturnHandler([this](std::optional<platform::URL> url) {
            platform::MainQueue::async([this, url] {
                if (url) {
                    manager_.application(nullptr, *url);
                }
            });
        });
    }
    void TearDown() override {
        queue_.drain();
        platform::Application::setShared(nullptr);
        platform::Bundle::setMain(nullptr);
        service_.stop();
    }

    /// Drains the main queue until `done` holds (bounded).
    bool until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            queue_.drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    static inline std::string* directory_ = nullptr;
    static inline emulator::TestCertificates* certificates_ = nullptr;
    emulator::WalletServiceEmulator service_;
    std::shared_ptr<emulator::WalletAppEmulator> wallet_;
    test::ManualMainQueue queue_;
    AuthManager manager_;
};

TEST_F(AuthTransportTest, LoginThroughAProxyWithTheHostsAuthority) {
    test::ConnectProxy proxy;
    ASSERT_GT(proxy.port(), 0);
    manager_.setURLSession(
        platform::URLSession::make({.additionalCAFile = certificates_->caCertificateFile,
                                    .proxy = proxy.address(),
                                    .userAgent = "tarlo-host/2.0"}));
    Calls login;
    manager_.logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    ASSERT_TRUE(login.at(0).ok()) << login.at(0).error().description();
    EXPECT_TRUE(std::holds_alternative<TarloAuthToken>(*resultValue(login.at(0).value())));

    // Every request (prepare, result, token) went through the proxy's tunnels.
    EXPECT_GE(proxy.tunnelCount(), 1U);
    for (const auto& line : proxy.requestLines()) {
        EXPECT_EQ(line, "CONNECT 127.0.0.1:" + std::to_string(service_.port()) + " HTTP/1.1");
    }
    const auto requests = service_.recordedRequests();
    ASSERT_EQ(requests.size(), 3U);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("User-Agent"), "tarlo-host/2.0") << request.path;
    }
    EXPECT_TRUE(service_.violations().empty());
}

TEST_F(AuthTransportTest, SettingsThatFailReachTheHostAsNetworkErrors) {
    struct Case {
        const char* name;
        std::optional<platform::URLSessionConfiguration> configuration;  // none: the shared one
    };
    const std::string deadProxy = "http://127.0.0.1:1";
    const std::vector<Case> cases = {
        {"the shared session does not know the authority", std::nullopt},
        {"the proxy is not there",
         platform::URLSessionConfiguration{.additionalCAFile = certificates_->caCertificateFile,
                                           .proxy = deadProxy}},
        {"a request slower than the session's timeout",
         platform::URLSessionConfiguration{.additionalCAFile = certificates_->caCertificateFile,
                                           .timeoutIntervalForRequest = 0.3}},
    };
    // Only the last case reaches the service: its answer would come after three seconds.
    service_.setFault(emulator::Endpoint::prepare,
                      emulator::Fault{.status = 503, .delayMs = 3000, .times = 1});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.setURLSession(c.configuration ? platform::URLSession::make(*c.configuration)
                                               : nullptr);
        Calls login;
        manager_.logIn(login.handler());
        ASSERT_TRUE(until([&] { return login.count() == 1; }));
        ASSERT_FALSE(login.at(0).ok());
        EXPECT_EQ(login.at(0).error(), TarloError::networkError);
    }
    EXPECT_TRUE(service_.registeredRequests().empty());
}

}  // namespace
}  // namespace tarlo
