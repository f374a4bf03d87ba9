// The provider's five calls against the wallet service emulator over real loopback HTTP(S):
// every fault ends in exactly one completion with the error the rules give.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "test_certificates.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using emulator::Endpoint;
using emulator::Fault;
using namespace std::chrono_literals;

/// Collects completions of one type and waits for them (bounded).
template <class Record>
class Completions {
public:
    // Runs TarloWalletAPIProvider's calls against the wallet service emulator over loopback and
    // checks that each call completes exactly once with the expected record or APIError member.
    // Completions gathers results from the provider's completion under a mutex, and single() waits
    // for them. Before each test, ProviderFaultTest starts the emulator with automatic approval,
    // installs a main bundle and points TarloApp at the emulator; it undoes this afterwards. A
    // test sets a Fault on one endpoint, makes a provider, calls it with a handler and then reads
    // single(). ShortTimeoutSession and CountingSession wrap the default session to change or
    // count requests.
    TarloWalletAPIProvider::Completion<Record> handler() {
        return [this](Result<Record> result) {
            std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            changed_.notify_all();
        };
    }
    /// Waits for the first result, then a moment more to catch a second call.
    Result<Record> single() {
        // The lock is shared with the handler's lambda, so results pushed on the session's thread
        // are seen here.
        std::unique_lock lock(mutex_);
        // Waits up to 20 seconds for the first completion. The predicate also covers spurious
        // wake-ups and results that arrived before the wait began.
        EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return !results_.empty(); }))
            << "no completion";
        // This 50 ms wait ends early only if a second completion arrives, so a double call is
        // caught by the count check below.
        changed_.wait_for(lock, 50ms, [&] { return results_.size() > 1; });
        EXPECT_EQ(results_.size(), 1u);
        // A value must still be returned when nothing arrived; the failed expectation above
        // already marks the test.
        if (results_.empty()) {
            return TarloError::none;
        }
        // Returns a copy of the first result; any later ones only count against the check above.
        return results_.front();
    }

private:
    // Guards results_ between the handler and single().
    std::mutex mutex_;
    // Notified on every added result.
    std::condition_variable changed_;
    std::vector<Result<Record>> results_;
};

/// A transport that sends every request with a short timeout.
class ShortTimeoutSession : public platform::URLSession {
public:
    // seconds becomes the timeout of each request, and the requests themselves go through a
    // default session.
    explicit ShortTimeoutSession(double seconds)
        : seconds_(seconds), inner_(platform::URLSession::make()) {}
    std::shared_ptr<platform::URLSessionDataTask> dataTask(
        platform::URLRequest request, platform::DataTaskCompletion completion) override {
        // Set on the request copy before handing it on, so whatever timeout the request was built
        // with is replaced.
        request.timeoutInterval = seconds_;
        return inner_->dataTask(std::move(request), std::move(completion));
    }

private:
    double seconds_;
    std::shared_ptr<platform::URLSession> inner_;
};

// Each test gets a freshly started emulator. The TarloApp configuration and main bundle are
// process-wide, so TearDown clears the bundle again.
class ProviderFaultTest : public testing::Test {
protected:
    void SetUp() override {
        // With the decision set to approve, a registered login reaches an approved result without
        // a user.
        ASSERT_TRUE(service_.start({.autoDecision = emulator::Decision::approve}));
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.host", {}));
        // The configured base must follow whatever address the emulator serves on.
        configure(service_.baseURL());
    }
    void TearDown() override {
        platform::Bundle::setMain(nullptr);
        service_.stop();
    }
    // Reconfigures the shared TarloApp with client "client.a" and the given base. It is used again
    // after the emulator is restarted or stopped.
    static void configure(const std::string& base) {
        TarloApp::shared().configure(TarloConfigure("client.a", 2, base, std::nullopt));
    }

    /// A registered login with an approved result whose code is ready to be exchanged.
    std::string approvedCode() {
        // Two steps in order: prepare gives the request id, and the result for that id carries the
        // code. An empty string comes back if the result has no code.
        Completions<PrepareReponse> prepare;
        TarloWalletAPIProvider::make()->requestPrepare("client.a", App2AppAuthType::auth,
                                                       prepare.handler());
        auto registered = prepare.single();
        EXPECT_TRUE(registered.ok());
        Completions<AuthResultReponse> result;
        TarloWalletAPIProvider::make()->requestAuthResult(registered.value().requestId(),
                                                          "client.a", result.handler());
        return result.single().value().result().value_or("");
    }

    // Started in SetUp and stopped in TearDown; tests may also stop or restart it themselves.
    emulator::WalletServiceEmulator service_;
};

// One status for the emulator to serve, and whether the call should succeed with it.
struct StatusRow {
    int status;
    bool success;
};

TEST_F(ProviderFaultTest, InterimStatusIsNotAnAnswer) {
    // HTTP/1.1 makes a 1xx status an interim answer: the transport waits for the final one, and
    // a server that sends nothing more has failed in transport.
    service_.setFault(Endpoint::prepare,
                      Fault{.status = 199, .body = R"({"request_id":"R","expires_in":600})"});
    Completions<PrepareReponse> prepare;
    TarloWalletAPIProvider::make()->requestPrepare("client.a", App2AppAuthType::auth,
                                                   prepare.handler());
    auto result = prepare.single();
    ASSERT_FALSE(result.ok());
    // A 199 never reaches the handler as an httpError here; the call fails in transport.
    EXPECT_EQ(result.error().apiError()->member(), APIError::Member::transportError);
}

// Only 200 through 299 succeed. Every other status, redirects included, yields an httpError
// carrying the status and the response.
TEST_F(ProviderFaultTest, StatusCodes) {
    for (auto row :
         {StatusRow{200, true}, StatusRow{201, true}, StatusRow{299, true}, StatusRow{300, false},
          StatusRow{302, false}, StatusRow{400, false}, StatusRow{401, false},
          StatusRow{404, false}, StatusRow{500, false}, StatusRow{503, false}}) {
        SCOPED_TRACE(row.status);
        Fault fault{.status = row.status, .body = R"({"request_id":"R","expires_in":600})"};
        // The 302 gets a Location pointing to an emulator path, so following it would show up as a
        // recorded request to /elsewhere.
        if (row.status == 302) {
            fault.location = service_.baseURL() + "/elsewhere";
        }
        service_.setFault(Endpoint::prepare, fault);
        Completions<PrepareReponse> prepare;
        TarloWalletAPIProvider::make()->requestPrepare("client.a", App2AppAuthType::auth,
                                                       prepare.handler());
        auto result = prepare.single();
        // Stops at the first wrong outcome, since the checks below assume a failure.
        ASSERT_EQ(result.ok(), row.success);
        if (!row.success) {
            const auto* error = result.error().apiError();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->member(), APIError::Member::httpError);
            EXPECT_EQ(error->status(), row.status);
            ASSERT_TRUE(error->response());
            EXPECT_EQ(error->response()->statusCode(), row.status);
        }
    }
    // The redirect was not followed.
    for (const auto& request : service_.recordedRequests()) {
        EXPECT_NE(request.path, "/elsewhere");
    }
}

// Each body fails to decode into AuthResultReponse, including an empty one, and the parseError
// keeps the exact bytes received.
TEST_F(ProviderFaultTest, BodiesThatAreNotTheRecord) {
    struct Row {
        const char* name;
        std::string body;
    };
    // Several megabytes, within the session's answer size limit (4 MiB).
    std::string large =
        R"({"request_id":")" + std::string(3 << 20, 'x') + R"(","expires_in":"not a number"})";
    // The large body is 3 MiB of 'x' wrapped in JSON, under the 4 MiB limit. It therefore reaches
    // the decoder and fails on the string expires_in rather than on size.
    for (const auto& row :
         std::vector<Row>{{"empty", ""},
                          {"not JSON", "<html>oops</html>"},
                          {"wrong shape", R"({"request_id":5,"expires_in":600})"},
                          {"several megabytes", large},
                          {"not UTF-8", "{\"request_id\":\"\xff\xfe\",\"expires_in\":1}"}}) {
        SCOPED_TRACE(row.name);
        // The Fault sets only the body, leaving the status to the emulator.
        service_.setFault(Endpoint::result, Fault{.body = row.body});
        Completions<AuthResultReponse> result;
        TarloWalletAPIProvider::make()->requestAuthResult("R", "client.a", result.handler());
        auto outcome = result.single();
        ASSERT_FALSE(outcome.ok());
        const auto* error = outcome.error().apiError();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->member(), APIError::Member::parseError);
        // Byte-for-byte equality, so the body is neither trimmed nor replaced by an excerpt.
        EXPECT_EQ(error->data(), dataFromString(row.body));
    }
}

// Three ways the transport can fail, each in its own call, and each ends as transportError rather
// than httpError.
TEST_F(ProviderFaultTest, TransportFailures) {
    // Closed in the middle of the body.
    service_.setFault(Endpoint::userinfo, Fault{.closeMidBody = true});
    Completions<TarloUser> midBody;
    TarloWalletAPIProvider::make()->requestUserInfo("token", midBody.handler());
    auto cut = midBody.single();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().apiError()->member(), APIError::Member::transportError);

    // Slower than the request's timeout.
    service_.setFault(Endpoint::token, Fault{.delayMs = 2000});
    Completions<TarloAuthToken> slow;
    // Only this provider uses the short timeout; the other calls use the default session.
    TarloWalletAPIProvider::make(std::make_shared<ShortTimeoutSession>(0.3))
        ->requestAuthToken("code", "client.a", slow.handler());
    auto timedOut = slow.single();
    ASSERT_FALSE(timedOut.ok());
    EXPECT_EQ(timedOut.error().apiError()->member(), APIError::Member::transportError);
    // The transport error keeps a description of what went wrong.
    EXPECT_FALSE(timedOut.error().apiError()->transport()->description.empty());
    // Removes the delay so it does not carry over to the call below.
    service_.clearFaults();

    // Nobody listening.
    auto base = service_.baseURL();
    // base is kept before stopping, so the provider still aims at an address where nothing listens
    // any more.
    service_.stop();
    configure(base);
    Completions<PrepareReponse> refused;
    TarloWalletAPIProvider::make()->requestPrepareSign("client.a", App2AppAuthType::sign, "a.b.c",
                                                       refused.handler());
    auto noServer = refused.single();
    ASSERT_FALSE(noServer.ok());
    EXPECT_EQ(noServer.error().apiError()->member(), APIError::Member::transportError);
}

// A full flow: an approved code is exchanged for a token, the token fetches user info, and a
// signing prepare succeeds. The emulator must record no protocol violations along the way.
TEST_F(ProviderFaultTest, FiveCallsSucceedAndADroppedProviderStillDelivers) {
    auto code = approvedCode();
    ASSERT_FALSE(code.empty());
    Completions<TarloAuthToken> token;
    // The provider is a temporary, destroyed right after this call; its completion must still
    // arrive.
    TarloWalletAPIProvider::make()->requestAuthToken(code, "client.a",
                                                     token.handler());  // provider dropped at once
    auto exchanged = token.single();
    ASSERT_TRUE(exchanged.ok());

    // The code is exchanged once only.
    Completions<TarloAuthToken> again;
    // A second exchange of the same code is refused with status 400.
    TarloWalletAPIProvider::make()->requestAuthToken(code, "client.a", again.handler());
    auto reused = again.single();
    ASSERT_FALSE(reused.ok());
    EXPECT_EQ(reused.error().apiError()->status(), 400);

    Completions<TarloUser> user;
    // The access token from the exchange authorizes the userinfo call.
    TarloWalletAPIProvider::make()->requestUserInfo(exchanged.value().accessToken(),
                                                    user.handler());
    EXPECT_TRUE(user.single().ok());

    Completions<PrepareReponse> signing;
    // A signing prepare with no token.
    TarloWalletAPIProvider::make()->requestPrepareSign("client.a", App2AppAuthType::sign,
                                                       std::nullopt, signing.handler());
    EXPECT_TRUE(signing.single().ok());
    // front() is evaluated only when the expectation fails, that is, when the list is not empty.
    EXPECT_TRUE(service_.violations().empty()) << service_.violations().front();
}

#ifndef _WIN32  // the emulator serves plain HTTP only on Windows (no OpenSSL there)
// Restarts the emulator with TLS using freshly generated certificates. A session that trusts the
// test CA succeeds, and the default session fails in transport.
TEST_F(ProviderFaultTest, HTTPSWithAPrivateCertificateAuthority) {
    auto directory = std::filesystem::path(testing::TempDir()) / "tarlo-provider-tls";
    std::filesystem::create_directories(directory);
    emulator::TestCertificates certificates;
    // Writes a CA, a server certificate and a private key into the temporary directory.
    ASSERT_TRUE(emulator::generateTestCertificates(directory.string(), &certificates));
    // The running plain emulator is stopped before starting again with TLS; its base URL changes
    // and is configured again below.
    service_.stop();
    ASSERT_TRUE(service_.start({.tls = emulator::TLSFiles{certificates.serverCertificateFile,
                                                          certificates.serverPrivateKeyFile}}));
    configure(service_.baseURL());
    // Confirms the emulator now serves https before the calls rely on it.
    ASSERT_EQ(service_.baseURL().rfind("https://", 0), 0u);

    // additionalCAFile adds the test CA to what this session trusts.
    auto trusting =
        platform::URLSession::make({.additionalCAFile = certificates.caCertificateFile});
    Completions<PrepareReponse> trusted;
    TarloWalletAPIProvider::make(trusting)->requestPrepare("client.a", App2AppAuthType::auth,
                                                           trusted.handler());
    EXPECT_TRUE(trusted.single().ok());

    Completions<PrepareReponse> untrusted;
    // The default session is not given the test CA, so the call ends in a transport error.
    TarloWalletAPIProvider::make()->requestPrepare("client.a", App2AppAuthType::auth,
                                                   untrusted.handler());
    auto refused = untrusted.single();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().apiError()->member(), APIError::Member::transportError);
}
#endif

// Checks that a provider made with a session keeps that session and sends both of its calls
// through it.
TEST_F(ProviderFaultTest, CallerSessionIsUsedForEveryCall) {
    struct CountingSession : platform::URLSession {
        std::shared_ptr<platform::URLSession> inner = platform::URLSession::make();
        // Atomic because it is incremented where dataTask runs and read on the test thread.
        std::atomic<int> tasks{0};
        std::shared_ptr<platform::URLSessionDataTask> dataTask(
            platform::URLRequest request, platform::DataTaskCompletion completion) override {
            ++tasks;
            return inner->dataTask(std::move(request), std::move(completion));
        }
    };
    auto session = std::make_shared<CountingSession>();
    auto provider = TarloWalletAPIProvider::make(session);
    EXPECT_EQ(provider->session(), session);
    Completions<PrepareReponse> a;
    Completions<AuthResultReponse> b;
    provider->requestPrepare("client.a", App2AppAuthType::auth, a.handler());
    provider->requestAuthResult("R", "client.a", b.handler());
    // Both waits finish before the count is read, so both tasks have been made.
    a.single();
    b.single();
    // Exactly two tasks: one per call, with no extra request.
    EXPECT_EQ(session->tasks.load(), 2);
}

}  // namespace
}  // namespace tarlo
