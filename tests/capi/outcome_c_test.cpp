// The outcome functions of the C face: each ending reaches the C callback exactly once, as a
// TarloOutcome whose getters read it, with the progress before it and nothing after it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/platform/url_session.h"
#include "tarlo/tarlo.h"
#include "wallet_app_emulator.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using emulator::Decision;
using emulator::UserReturn;
using namespace std::chrono_literals;

/// What the C callbacks received: "progress:<n>" and "outcome:<kind name>", and a copy of each
/// outcome (the one given is valid during the call only).
class CTold {
public:
    // Each stored outcome is a copy made with tarlo_outcome_copy in onOutcome, so it is released
    // here; a pointer from outcome() stays valid only while this CTold lives.
    ~CTold() {
        for (auto* outcome : outcomes_) {
            tarlo_outcome_release(outcome);
        }
    }
    // Fits the C outcome callback: the context is the CTold the test passed when starting the
    // call. It appends the kind's name to the same list as progress, so the tests can check order,
    // keeps a copy, and wakes waitForOutcome.
    static void onOutcome(const TarloOutcome* outcome, void* context) {
        auto* self = static_cast<CTold*>(context);
        std::lock_guard lock(self->mutex_);
        self->events_.push_back("outcome:" +
                                std::string(tarlo_outcome_kind_name(tarlo_outcome_kind(outcome))));
        self->outcomes_.push_back(tarlo_outcome_copy(outcome));
        self->changed_.notify_all();
    }
    // Only appends to the event list and notifies no one, because waitForOutcome waits for
    // outcomes alone.
    static void onProgress(int progress, void* context) {
        auto* self = static_cast<CTold*>(context);
        std::lock_guard lock(self->mutex_);
        self->events_.push_back("progress:" + std::to_string(progress));
    }
    // The predicate is true at once if the outcome came before the wait began, for example when it
    // was delivered on the calling thread. After 20 seconds it returns false, so the caller's
    // ASSERT_TRUE fails instead of hanging.
    bool waitForOutcome() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return !outcomes_.empty(); });
    }
    // Returns a copy taken under the lock, so a caller can compare it while callbacks may still
    // append.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }
    // Only the first outcome is returned. at() throws when none has arrived, so call this after
    // waitForOutcome or after a count check.
    const TarloOutcome* outcome() {
        std::lock_guard lock(mutex_);
        return outcomes_.at(0);
    }

private:
    // Guards events_ and outcomes_. The callbacks may write them from the library's threads while
    // the test thread reads them.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<TarloOutcome*> outcomes_;
};

// Each test gets a wallet service emulator over HTTP, the shared app configured against it, and a
// wallet app emulator installed as the shared application. The wallet's returns are fed back into
// manager_.
class COutcomeTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        // Must come before TarloApp_configureWith, which reads the main bundle and is asserted to
        // succeed.
        TarloPlatform_setMainBundle("com.example.capi", "capi-client.app");
        ASSERT_TRUE(TarloApp_configureWith(TarloApp_sharedInstance(), service_.baseURL().c_str()));
        wallet_ = std::make_shared<emulator::WalletAppEmulator>(service_);
        // The wallet emulator gives back the URL it returns with, and passing it to the manager's
        // open-URL entry delivers the wallet's answer. An empty optional delivers nothing.
        wallet_->setReturnHandler([this](std::optional<platform::URL> url) {
            if (url) {
                AuthManager_applicationObjc_openURL_options(manager_, nullptr,
                                                            url->absoluteString().c_str(), nullptr);
            }
        });
        // From here the library's deep links reach the wallet emulator. TearDown sets the shared
        // application back to null.
        platform::Application::setShared(wallet_);
    }
    void TearDown() override {
        platform::Application::setShared(nullptr);
        TarloPlatform_setMainBundleInfoPlist(nullptr);
        service_.stop();
        // manager_ was created in its member initializer before SetUp ran. The test's CTold
        // locals, and the outcome copies they hold, are already gone by this point.
        AuthManager_release(manager_);
    }

    /// Everything the session and the main queue had to deliver before has been delivered.
    void flush() {
        // Two markers in turn. The answer from the emulator's stats endpoint follows the session's
        // earlier work, and the main-queue block is posted only after that answer, so it runs
        // behind what those completions queued.
        auto url = platform::URL::make(service_.baseURL() + "/control/stats");
        ASSERT_TRUE(url);
        std::promise<void> answered;
        platform::URLSession::shared()
            ->dataTask(platform::URLRequest(*url), [&](auto&&...) { answered.set_value(); })
            ->resume();
        // The 20-second bound turns a stuck session into a failed assertion instead of a hung
        // test.
        ASSERT_EQ(answered.get_future().wait_for(20s), std::future_status::ready);
        std::promise<void> ran;
        platform::MainQueue::async([&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready);
    }

    /// The outcome came, once; a return, a became-active event and a flush bring nothing more.
    void expectOneOutcome(CTold& told) {
        ASSERT_TRUE(told.waitForOutcome());
        const auto before = told.events();
        // A redirect with a made-up request id, fed in after the outcome, checks that a late
        // wallet return is not turned into a second outcome.
        const auto redirect = AuthManager::makeRedirectURI() + "?request_id=x";
        AuthManager_application_open_sourceApplication_annotation(
            manager_, nullptr, redirect.c_str(), nullptr, nullptr);
        // The other host event the manager takes. It too must add nothing once the request has
        // ended.
        AuthManager_applicationDidBecomeActiveNotificaionWithSender(manager_, nullptr);
        // A second flush also drains work that the first round's completions posted to the main
        // queue.
        flush();
        flush();
        EXPECT_EQ(told.count(), 1U);
        // Comparing with the snapshot catches a late progress event as well as a second outcome.
        EXPECT_EQ(told.events(), before);
    }

    // The progress callback is set here. The other two fields are the ones tests later set by
    // name, deadlineSeconds and readAccount.
    TarloOutcomeOptions options_{&CTold::onProgress, 0, false};
    emulator::WalletServiceEmulator service_;
    std::shared_ptr<emulator::WalletAppEmulator> wallet_;
    AuthManagerRef manager_ = AuthManager_init();
};

TEST_F(COutcomeTest, ALoginWithTheAccountReadsThroughTheGetters) {
    CTold told;
    // Asks for the account as well, so that account_json is filled in.
    options_.readAccount = true;
    tarlo_outcome_log_in(manager_, &options_, &CTold::onOutcome, &told);
    expectOneOutcome(told);
    // Progress 1 does not occur in this run, and the outcome comes last, so nothing follows it.
    EXPECT_EQ(told.events(), (std::vector<std::string>{"progress:0", "progress:2", "progress:3",
                                                       "progress:4", "outcome:loggedIn"}));
    const auto* outcome = told.outcome();
    EXPECT_EQ(tarlo_outcome_kind(outcome), TARLO_OUTCOME_LOGGED_IN);
    EXPECT_TRUE(tarlo_outcome_succeeded(outcome));
    EXPECT_TRUE(tarlo_outcome_is_login(outcome));
    ASSERT_NE(tarlo_outcome_access_token(outcome), nullptr);
    EXPECT_NE(std::string(tarlo_outcome_token_json(outcome)).find("access_token"),
              std::string::npos);
    ASSERT_NE(tarlo_outcome_account_json(outcome), nullptr);
    EXPECT_NE(std::string(tarlo_outcome_account_json(outcome)).find("address"), std::string::npos);
    // A success carries no error, and a null info pointer is accepted.
    EXPECT_FALSE(tarlo_outcome_error(outcome, nullptr));
    EXPECT_EQ(tarlo_outcome_signature_count(outcome), 0U);
}

TEST_F(COutcomeTest, ASigningHandsOverEachSignature) {
    CTold told;
    tarlo_outcome_sign_query(manager_, "pay 5 to bob", &options_, &CTold::onOutcome, &told);
    expectOneOutcome(told);
    const auto* outcome = told.outcome();
    ASSERT_EQ(tarlo_outcome_kind(outcome), TARLO_OUTCOME_SIGNED);
    ASSERT_EQ(tarlo_outcome_signature_count(outcome), 1U);
    // rfind with position 0 is a starts-with test: the only signature must begin with "0x".
    EXPECT_EQ(std::string(tarlo_outcome_signature(outcome, 0)).rfind("0x", 0), 0U);
    // An index at or past signature_count gives null rather than failing.
    EXPECT_EQ(tarlo_outcome_signature(outcome, 1), nullptr);
    EXPECT_NE(tarlo_outcome_record_json(outcome), nullptr);
    EXPECT_FALSE(tarlo_outcome_is_login(outcome));
}

// One ending: the wallet's decision and an optional fault at the result endpoint as inputs, then
// the expected kind and error fields. A null domain means the outcome must carry no error at all.
struct CEnding {
    const char* name;
    Decision decision;
    std::optional<emulator::Fault> resultFault;
    int kind;
    const char* domain;
    int code;
    int httpStatus;
};

void PrintTo(const CEnding& row, std::ostream* out) {
    *out << row.name;
}

class COutcomeEndingTest : public COutcomeTest, public testing::WithParamInterface<CEnding> {};

TEST_P(COutcomeEndingTest, ReachesTheCallbackOnceWithItsKindAndError) {
    const auto& row = GetParam();
    wallet_->setDecision(row.decision);
    // Only a row with a fault makes the result endpoint fail. ServiceFails sets status 502 and
    // expects it back as httpStatus 502 with code 1.
    if (row.resultFault) {
        service_.setFault(emulator::Endpoint::result, *row.resultFault);
    }
    CTold told;
    tarlo_outcome_log_in(manager_, &options_, &CTold::onOutcome, &told);
    expectOneOutcome(told);
    const auto* outcome = told.outcome();
    // The description is streamed only on failure, to show which outcome arrived.
    EXPECT_EQ(tarlo_outcome_kind(outcome), row.kind) << tarlo_outcome_description(outcome);
    TarloErrorInfo error{};
    // tarlo_outcome_error returns true exactly when the row expects an error. Rejected has a null
    // domain, so it ends without an error even though it is no success.
    ASSERT_EQ(tarlo_outcome_error(outcome, &error), row.domain != nullptr);
    if (row.domain != nullptr) {
        EXPECT_STREQ(error.domain, row.domain);
        EXPECT_EQ(error.code, row.code);
        EXPECT_EQ(error.httpStatus, row.httpStatus);
        EXPECT_NE(std::string(error.message).find("TarloError"), std::string::npos);
        // The words from the error a callback receives are the outcome's own.
        char* words = tarlo_error_user_message(&error);
        ASSERT_NE(words, nullptr);
        // Words built from the copied TarloErrorInfo equal the outcome's own user message. They
        // are allocated, so they are freed with tarlo_free.
        EXPECT_STREQ(words, tarlo_outcome_user_message(outcome));
        tarlo_free(words);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, COutcomeEndingTest,
    testing::Values(CEnding{"Rejected", Decision::reject, std::nullopt,
                            TARLO_OUTCOME_REJECTED_IN_WALLET, nullptr, 0, 0},
                    CEnding{"CancelledInWallet", Decision::cancel, std::nullopt,
                            TARLO_OUTCOME_CANCELLED_IN_WALLET, TARLO_ERROR_DOMAIN, 4, 404},
                    CEnding{"ServiceFails", Decision::approve, emulator::Fault{.status = 502},
                            TARLO_OUTCOME_FAILED, TARLO_ERROR_DOMAIN, 1, 502}),
    [](const testing::TestParamInfo<CEnding>& info) { return std::string(info.param.name); });

TEST(COutcomeWords, EachErrorAndOutcomeHasASentence) {
    struct Row {
        TarloErrorInfo error;
        const char* words;
    };
    // The braces fill TarloErrorInfo as domain, code, message, httpStatus. Code 4 gives one
    // sentence with status 404 and another with 0. Code 99, and the token-store code 3, fall back
    // to the general sentence.
    const Row rows[] = {
        {{TARLO_ERROR_DOMAIN, 4, "", 404}, "You cancelled in the wallet."},
        {{TARLO_ERROR_DOMAIN, 4, "", 0}, "The request was cancelled."},
        {{TARLO_ERROR_DOMAIN, 8, "", 0}, "The wallet did not answer in time."},
        {{TARLO_ERROR_DOMAIN, 2, "", 0}, "Install the wallet, then try again."},
        {{TARLO_API_ERROR_DOMAIN, 0, "", 0},
         "The wallet service could not be reached. Check your connection and try again."},
        {{TARLO_API_ERROR_DOMAIN, 1, "", 400}, "The wallet service refused the request."},
        {{TARLO_TOKEN_STORE_ERROR_DOMAIN, 3, "", 0},
         "The wallet service could not complete the request. Try again later."},
        {{TARLO_ERROR_DOMAIN, 99, "", 0},
         "The wallet service could not complete the request. Try again later."},
    };
    for (const auto& row : rows) {
        char* words = tarlo_error_user_message(&row.error);
        ASSERT_NE(words, nullptr);
        EXPECT_STREQ(words, row.words) << row.error.domain << " " << row.error.code;
        tarlo_free(words);
    }
    // Null in, null out, for both the error and the outcome form.
    EXPECT_EQ(tarlo_error_user_message(nullptr), nullptr);
    EXPECT_EQ(tarlo_outcome_user_message(nullptr), nullptr);
}

TEST_F(COutcomeTest, HostCancelAndDeadlineEndOnce) {
    // The wallet never returns, so the request stays open until the host cancels it.
    wallet_->setUserReturn(UserReturn::never);
    CTold cancelled;
    tarlo_outcome_log_in(manager_, &options_, &CTold::onOutcome, &cancelled);
    // Polls for up to 2000 × 5 ms, that is 10 seconds, so the cancel comes only after the request
    // has reached the wallet.
    for (int i = 0; i < 2000 && wallet_->deepLinks().empty(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(wallet_->deepLinks().size(), 1U);
    AuthManager_cancel(manager_);
    // The cancel outcome is delivered on the calling thread, since it is counted before
    // AuthManager_cancel returns, with no wait in between.
    EXPECT_EQ(cancelled.count(), 1U);  // before AuthManager_cancel returned
    expectOneOutcome(cancelled);
    EXPECT_EQ(tarlo_outcome_kind(cancelled.outcome()), TARLO_OUTCOME_CANCELLED_BY_HOST);

    CTold expired;
    // A 0.1-second deadline, with the wallet never returning, ends the signing as timed out.
    // Progress 0 is still reported first.
    options_.deadlineSeconds = 0.1;
    tarlo_outcome_sign_query(manager_, "pay 5 to bob", &options_, &CTold::onOutcome, &expired);
    expectOneOutcome(expired);
    EXPECT_EQ(tarlo_outcome_kind(expired.outcome()), TARLO_OUTCOME_TIMED_OUT);
    EXPECT_STREQ(tarlo_outcome_user_message(expired.outcome()),
                 "The wallet did not answer in time.");
    EXPECT_EQ(expired.events().front(), "progress:0");
}

// Each of the five calls is missing an argument it needs. Each ends at once with notStarted,
// delivered before it returns, so the count is checked without waiting.
TEST_F(COutcomeTest, NullArgumentsAreNotStartedOnTheCallingThread) {
    CTold told;
    tarlo_outcome_log_in(nullptr, nullptr, &CTold::onOutcome, &told);
    tarlo_outcome_sign_query(manager_, nullptr, nullptr, &CTold::onOutcome, &told);
    tarlo_outcome_sign_items(manager_, "0xabc", nullptr, 1, nullptr, &CTold::onOutcome, &told);
    tarlo_outcome_resume(nullptr, nullptr, &CTold::onOutcome, &told);
    tarlo_outcome_restore(nullptr, &CTold::onOutcome, &told);
    ASSERT_EQ(told.count(), 5U);
    EXPECT_EQ(told.events(), std::vector<std::string>(5, "outcome:notStarted"));
    TarloErrorInfo error{};
    ASSERT_TRUE(tarlo_outcome_error(told.outcome(), &error));
    // outcome() is the first of the five. Its error carries code 5.
    EXPECT_EQ(error.code, 5);  // badParameters
    // Getters refuse what is no outcome.
    EXPECT_EQ(tarlo_outcome_kind(nullptr), -1);
    EXPECT_EQ(tarlo_outcome_description(nullptr), nullptr);
    EXPECT_EQ(tarlo_outcome_copy(nullptr), nullptr);
    // Only known kinds have a name. -1 and 15 both give null.
    EXPECT_EQ(tarlo_outcome_kind_name(-1), nullptr);
    EXPECT_EQ(tarlo_outcome_kind_name(15), nullptr);
    EXPECT_STREQ(tarlo_outcome_kind_name(TARLO_OUTCOME_STORE_FAILED), "storeFailed");
    // Releasing null is accepted.
    tarlo_outcome_release(nullptr);
}

TEST_F(COutcomeTest, RestoreAfterALoginFindsIt) {
    CTold login;
    // Null options: a login without a progress callback.
    tarlo_outcome_log_in(manager_, nullptr, &CTold::onOutcome, &login);
    ASSERT_TRUE(login.waitForOutcome());
    CTold restored;
    // Starts only after the login has ended. The restored token must equal the login's token, so
    // the login kept it where restore reads it.
    tarlo_outcome_restore(manager_, &CTold::onOutcome, &restored);
    ASSERT_TRUE(restored.waitForOutcome());
    EXPECT_EQ(tarlo_outcome_kind(restored.outcome()), TARLO_OUTCOME_RESTORED);
    EXPECT_STREQ(tarlo_outcome_access_token(restored.outcome()),
                 tarlo_outcome_access_token(login.outcome()));
}

}  // namespace
}  // namespace tarlo
