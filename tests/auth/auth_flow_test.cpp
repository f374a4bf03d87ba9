// Login and signing round trips end to end: the auth manager against the wallet service
// emulator over loopback HTTP, with the wallet application emulator sending the user back.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "auth/auth_manager_core.h"
#include "support/manual_main_queue.h"
#include "tarlo/api/fingerprint.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"
#include "tarlo/sign/hash_form_v1.h"
#include "tarlo/sign/jwt.h"
#include "wallet_app_emulator.h"
#include "wallet_service_emulator.h"

namespace tarlo {
namespace {

using emulator::Decision;
using emulator::Endpoint;
using emulator::Fault;
using emulator::UserReturn;
using namespace std::chrono_literals;

/// Every call of a completion, with the thread it ran on.
class Outcomes {
public:
    // Exactly one of `result` and `flag` is set: handler() fills `result`, flag() fills `flag`.
    // `thread` lets a test tell the session's callback thread from the test thread, which is the
    // thread that runs the main queue while draining it.
    struct Call {
        std::optional<Result<ResultDictionary>> result;
        std::optional<std::pair<bool, FlagValue>> flag;
        std::thread::id thread;
    };

    // The completion captures `this`, so the Outcomes must outlive every call of it; it may run on
    // the session's thread, hence the locked append.
    CompletionHandler handler() {
        return [this](Result<ResultDictionary> r) {
            add(Call{std::move(r), std::nullopt, std::this_thread::get_id()});
        };
    }
    // Same as handler() for the flag form; `first` is the ok flag and `second` the value, which
    // holds an Error when `first` is false.
    FlagCompletion flag() {
        return [this](bool ok, const FlagValue& v) {
            add(Call{std::nullopt, std::make_pair(ok, v), std::this_thread::get_id()});
        };
    }
    // Read by the test thread while completions append from other threads, so it takes the same
    // lock as add().
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }
    // Returns a copy so the caller holds no reference into `calls_` that a later push_back could
    // move; `calls_.at` throws std::out_of_range when `i >= count()`.
    Call at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return calls_.at(i);
    }

private:
    void add(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Gives the record of type T from a successful handler-form call. It gives nullopt for a flag-form
// call, a failed call, a missing value or a value holding another alternative; for example,
// resultAs<TarloUser> on a login call holding a TarloAuthToken gives nullopt.
template <class T>
std::optional<T> resultAs(const Outcomes::Call& call) {
    if (!call.result || !call.result->ok()) {
        return std::nullopt;
    }
    const auto* value = resultValue(call.result->value());
    const auto* record = value ? std::get_if<T>(value) : nullptr;
    return record ? std::optional<T>(*record) : std::nullopt;
}

// Reads the error from either completion form, and gives nullopt for a successful call, so
// `EXPECT_EQ(errorOf(c), TarloError::x)` also fails when the call succeeded. For the flag form,
// std::get<Error> relies on the rule that a false flag carries an Error.
std::optional<Error> errorOf(const Outcomes::Call& call) {
    if (call.result && !call.result->ok())
        return call.result->error();
    if (call.flag && !call.flag->first)
        return std::get<Error>(call.flag->second);
    return std::nullopt;
}

// Fixture for the round trips: each test runs against a freshly started service emulator, a main
// bundle whose identifier becomes the redirect host, a shared TarloApp configured with client id
// "client.ios.app" and the service's base URL, and the wallet app emulator installed as the shared
// application. Nothing from the library reaches the test thread except through `queue_`, which
// runs only inside until() and flush().
class AuthFlowTest : public testing::Test {
protected:
    // An ASSERT here stops the test before any round trip when the service emulator cannot start.
    void SetUp() override {
        ASSERT_TRUE(service_.start());
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary("com.example.host", {}));
        TarloApp::shared().configure(
            TarloConfigure("client.ios.app", 2, service_.baseURL(), std::nullopt));
        // The same key is used in SignWithItemsSendsTheFormAsAJWT to rebuild the expected query.
        TarloApp::shared().setJwtSigningKey("jwt-secret");
        wallet_ = std::make_shared<emulator::WalletAppEmulator>(service_);
        platform::Application::setShared(wallet_);
        // The wallet emulator calls this when it sends the user back: with the redirect URL, or
        // with nullopt when the user returns by hand. The event is queued, so it reaches the
        // manager only when the test drains `queue_`.
        wallet_->setReturnHandler([this](std::optional<platform::URL> url) {
            // As a host's delegate would: forward the event to the manager on the main queue.
            platform::MainQueue::async([this, url] {
                if (url) {
                    // `target_` is read when the task runs, not when it is queued, so a test that
                    // switched to its own manager gets the return there.
                    target_->application(nullptr, *url);
                } else {
                    platform::NotificationCenter::defaultCenter().post(
                        platform::applicationDidBecomeActiveNotification);
                }
            });
        });
        // Clears any login the shared manager kept from an earlier test, so isLoginIn() and
        // hasToken() start false.
        AuthManager::shared().logOut();
    }

    void TearDown() override {
        // gtest evaluates the streamed message only on failure, so front() is called only when the
        // list is not empty.
        EXPECT_TRUE(service_.violations().empty()) << service_.violations().front();
        EXPECT_TRUE(wallet_->violations().empty()) << wallet_->violations().front();
        // Runs queued return tasks, which capture `this`, while the fixture and the wallet
        // emulator are still installed.
        queue_.drain();
        platform::Application::setShared(nullptr);
        platform::Bundle::setMain(nullptr);
        service_.stop();
    }

    /// Drains the main queue until `done` holds (bounded).
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            queue_.drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    /// Proves that no late call is coming: runs what the main queue holds, then one more
    /// exchange on the session (its answers are handled one after the other on one thread, so
    /// every answer that arrived before has been handled when this one's completion runs), then
    /// the main queue again.
    void flush() {
        queue_.drain();
        // Shared so the completion stays valid even if until() gives up and the test returns
        // before the answer.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // A fresh provider on the same session; the result is ignored, because only the fact that
        // the completion ran matters.
        TarloWalletAPIProvider::make()->requestUserInfo(
            "flush", [done](Result<TarloUser>) { done->store(true); });
        ASSERT_TRUE(until([&] { return done->load(); })) << "the session did not answer";
        queue_.drain();
    }

    // Follows `target_`, so after useOwnManager() or a swap to a local manager it inspects that
    // manager's state machine.
    detail::AuthManagerCore& core() { return AuthManagerInspector::core(*target_); }

    // Compares the path only; query strings are recorded separately (see PendingThenAskedAgain).
    std::size_t requestsTo(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : service_.recordedRequests()) {
            n += r.path == path;
        }
        return n;
    }

    emulator::WalletServiceEmulator service_;
    std::shared_ptr<emulator::WalletAppEmulator> wallet_;
    test::ManualMainQueue queue_;
    // Tests that do not call useOwnManager() work on the shared singleton, whose state SetUp
    // resets with logOut().
    AuthManager* target_ = &AuthManager::shared();
    // Holds the manager made by useOwnManager(); calling it again inside a loop destroys the
    // previous one.
    std::unique_ptr<AuthManager> own_;

    void useOwnManager() {
        own_ = std::make_unique<AuthManager>();
        target_ = own_.get();
    }
};

// The login completion gets the token, but the manager stores it only once the account request
// succeeds: between the two, isLoginIn() is true while hasToken() is false.
TEST_F(AuthFlowTest, LoginThenAccount) {
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    auto token = resultAs<TarloAuthToken>(login.at(0));
    ASSERT_TRUE(token);
    // The login's successful completion runs on the session's thread, not on the main queue.
    EXPECT_NE(login.at(0).thread, std::this_thread::get_id());  // the session's callback thread
    EXPECT_TRUE(target_->isLoginIn());
    EXPECT_FALSE(target_->hasToken());
    EXPECT_FALSE(target_->getCurrentUserAccessToken());
    EXPECT_EQ(core().currentState(), AuthManagerState::none);
    // After a login finished through the redirect, the manager no longer observes became-active.
    EXPECT_EQ(platform::NotificationCenter::defaultCenter().observationCount(
                  &core(), platform::applicationDidBecomeActiveNotification),
              0u);

    auto links = wallet_->deepLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].path, "/authentication");
    EXPECT_EQ(links[0].item("redirect_uri"), "tarloclient://com.example.host");
    // The wallet gets the request id from the service's prepare answer.
    EXPECT_EQ(links[0].item("request_id"), service_.lastRequest()->requestId);

    Outcomes account;
    target_->requestUserInfo(account.handler());
    ASSERT_TRUE(until([&] { return account.count() == 1; }));
    auto user = resultAs<TarloUser>(account.at(0));
    ASSERT_TRUE(user);
    // The user handed to the completion carries no token info; the manager's currentUser() does,
    // and it equals the login's token.
    EXPECT_FALSE(user->accessTokenInfo());
    auto expected = emulator::WalletServiceEmulator::defaultUserInfo("client.ios.app");
    EXPECT_EQ(user->userId(), expected.userid);
    EXPECT_TRUE(target_->hasToken());
    EXPECT_EQ(target_->getCurrentUserAddress(), expected.address);
    EXPECT_EQ(target_->getCurrentUserUserId(), expected.userid);
    EXPECT_EQ(target_->getCurrentUserAccessToken(), token->accessToken());
    EXPECT_EQ(target_->currentUser()->accessTokenInfo(), *token);

    target_->logOut();
    EXPECT_FALSE(target_->isLoginIn());
    EXPECT_FALSE(target_->hasToken());
}

// Uses its own manager and checks that signing leaves the shared manager's token as it was and
// never calls the token endpoint.
TEST_F(AuthFlowTest, SignByQuery) {
    useOwnManager();
    auto token = AuthManager::shared().authToken();
    Outcomes signing;
    // Reserved characters in the query must reach the wallet's deep link item unchanged.
    target_->sign("query/with spaces&=+", signing.handler());
    ASSERT_TRUE(until([&] { return signing.count() == 1; }));
    auto record = resultAs<AuthResultReponse>(signing.at(0));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), AuthResultStatus::confirm);
    EXPECT_TRUE(record->resultObjectStrings());
    // A confirmed signing ends with the result record; there is no token exchange.
    EXPECT_EQ(requestsTo("/api/v2/oauth/token"), 0u);
    EXPECT_EQ(AuthManager::shared().authToken(), token);

    auto links = wallet_->deepLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].path, "/signature");
    EXPECT_EQ(links[0].item("query"), "query/with spaces&=+");
    auto prepare = service_.lastRequest();
    EXPECT_EQ(prepare->type, "sign");
    EXPECT_FALSE(prepare->data);  // the query never reaches the wallet service
}

TEST_F(AuthFlowTest, SignWithItemsSendsTheFormAsAJWT) {
    useOwnManager();
    auto memo = Memo::make("note/1", "blue");
    std::vector<std::shared_ptr<HashData>> items = {HashData::makeAuth("0xhash", nullptr),
                                                    HashData::makeTransaction("0xtx", memo)};
    Outcomes signing;
    // The flag form: on success its value is the result's JSON dictionary.
    target_->sign("0xaddress", items, signing.flag());
    ASSERT_TRUE(until([&] { return signing.count() == 1; }));
    auto call = signing.at(0);
    ASSERT_TRUE(call.flag && call.flag->first);
    const auto& json = std::get<Dictionary>(call.flag->second);
    EXPECT_EQ(json["status"], "confirm");
    EXPECT_TRUE(json.contains("request_id"));

    auto query = wallet_->deepLinks().at(0).item("query");
    ASSERT_TRUE(query);
    // The expected query is rebuilt from the same address, items and the key set in SetUp.
    // Equality holds only if the same inputs give the same JWT.
    auto form = HashFormV1::make("0xaddress", items);
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(*query, JWTUtils::makeJWT("jwt-secret", form.value()));
}

// The request id is a bearer of the login until its result is fetched: the debug trace of a
// whole login (prepare, result, token, account) shows it only as one fingerprint, the same in
// every line that carries it.
TEST_F(AuthFlowTest, TraceShowsTheRequestIdOnlyAsItsFingerprint) {
    // Debug output goes to stdout, which gtest captures until GetCapturedStdout().
    TarloApp::shared().setEnableDebug(true);
    testing::internal::CaptureStdout();
    Outcomes login;
    target_->logIn(login.handler());
    // Not asserted yet: an early ASSERT would return while stdout is still captured and debug is
    // still on.
    bool finished = until([&] { return login.count() == 1; });
    Outcomes account;
    if (finished) {
        target_->requestUserInfo(account.handler());
        finished = until([&] { return account.count() == 1; });
    }
    const std::string trace = testing::internal::GetCapturedStdout();
    TarloApp::shared().setEnableDebug(false);
    ASSERT_TRUE(finished);
    ASSERT_TRUE(resultAs<TarloAuthToken>(login.at(0)));

    auto requestId = wallet_->deepLinks().at(0).item("request_id");
    ASSERT_TRUE(requestId);
    // With at least 16 characters, the loop below checks at least nine 8-character windows (starts
    // 0 through 8 for a 16-character id).
    ASSERT_GE(requestId->size(), 16u);
    // No 8-character slice of the id may appear anywhere in the trace, so neither a whole id nor a
    // truncated one passes.
    for (std::size_t start = 0; start + 8 <= requestId->size(); ++start) {
        EXPECT_EQ(trace.find(requestId->substr(start, 8)), std::string::npos)
            << "the trace shows a part of the request id: " << requestId->substr(start, 8);
    }
    // The form the trace uses for the id: quoted, as "<id " followed by the fingerprint and ">".
    const std::string shown = "\"<id " + fingerprint(*requestId) + ">\"";
    std::size_t count = 0;
    for (auto at = trace.find(shown); at != std::string::npos; at = trace.find(shown, at + 1)) {
        ++count;
    }
    // Exactly two lines carry it; the token and userinfo exchanges must not show it.
    EXPECT_EQ(count, 2u) << "the prepare and the result answer carry it\n" << trace;
    EXPECT_NE(trace.find("Path: /api/v2/oauth/userinfo"), std::string::npos);
}

TEST_F(AuthFlowTest, CancelInTheWalletReportsUserCanceled) {
    useOwnManager();
    // The wallet emulator cancels, and the login ends with userCanceled and state none.
    wallet_->setDecision(Decision::cancel);
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    EXPECT_EQ(errorOf(login.at(0)), TarloError::userCanceled);
    EXPECT_EQ(core().currentState(), AuthManagerState::none);
    EXPECT_FALSE(target_->isLoginIn());
}

TEST_F(AuthFlowTest, PendingThenAskedAgain) {
    useOwnManager();
    wallet_->setDecision(Decision::leavePending);
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    auto pending = resultAs<AuthResultReponse>(login.at(0));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status(), AuthResultStatus::pending);
    // Kept to ask for this same request after the login has been ended.
    auto requestId = pending->requestId();
    // Not decided yet: the login waits for the user's return again, until the host ends it.
    EXPECT_EQ(core().currentState(), AuthManagerState::requestLogin);
    // cancel() calls the waiting completion at once, on the test thread: the count is 2 with no
    // draining.
    target_->cancel();
    ASSERT_EQ(login.count(), 2u);
    EXPECT_EQ(errorOf(login.at(1)), TarloError::userCanceled);
    EXPECT_EQ(core().currentState(), AuthManagerState::none);

    // Asked again from state none: the result is handed over even when confirmed.
    service_.decide(requestId, Decision::approve);
    Outcomes again;
    // From state none, requestAuthResult hands over the confirmed result record instead of
    // exchanging it for a token, as the zero token requests show.
    target_->requestAuthResult(again.handler());
    ASSERT_TRUE(until([&] { return again.count() == 1; }));
    auto confirmed = resultAs<AuthResultReponse>(again.at(0));
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->requestId(), requestId);
    EXPECT_EQ(confirmed->status(), AuthResultStatus::confirm);
    EXPECT_EQ(requestsTo("/api/v2/oauth/token"), 0u);
    auto recorded = service_.recordedRequests();
    // The result request names the request id and the client id in its query.
    EXPECT_EQ(recorded.back().query, "request_id=" + requestId + "&client_id=client.ios.app");
}

TEST_F(AuthFlowTest, BecameActiveReportsUserCanceledAndTheLoginStillFinishes) {
    useOwnManager();
    wallet_->setDecision(Decision::approve);
    // The user returns by hand, so the return handler posts became-active instead of opening the
    // redirect URL.
    wallet_->setUserReturn(UserReturn::byHand);
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    // Became-active ends the login's wait with userCanceled, yet the round trip stays in
    // requestLogin.
    EXPECT_EQ(errorOf(login.at(0)), TarloError::userCanceled);
    // That completion runs from the main queue, which only the test thread drains.
    EXPECT_EQ(login.at(0).thread, std::this_thread::get_id());  // the main queue's thread
    EXPECT_EQ(core().currentState(), AuthManagerState::requestLogin);

    // The wallet's answer arrives later through the redirect URI.
    EXPECT_TRUE(
        target_->application(nullptr, *platform::URL::make("tarloclient://com.example.host?back")));
    ASSERT_TRUE(until([&] { return login.count() == 2; }));
    EXPECT_TRUE(resultAs<TarloAuthToken>(login.at(1)));
    EXPECT_TRUE(target_->isLoginIn());

    // Became-active after the result step does nothing.
    platform::NotificationCenter::defaultCenter().post(
        platform::applicationDidBecomeActiveNotification);
    // flush() proves that a later became-active after the result step brings no third call.
    flush();
    EXPECT_EQ(login.count(), 2u);
}

TEST_F(AuthFlowTest, WalletNotInstalledOpensTheInstallPageAndKeepsWaiting) {
    useOwnManager();
    // With no wallet app, the login opens the install page from TarloApp instead of a deep link.
    wallet_->setInstalled(false);
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return wallet_->openedInstallPages().size() == 1; }));
    EXPECT_EQ(wallet_->openedInstallPages()[0],
              TarloApp::shared().iosInstallURL().absoluteString());
    // No completion yet: the login keeps waiting in requestLogin for the user's return.
    flush();
    EXPECT_EQ(login.count(), 0u);
    EXPECT_EQ(core().currentState(), AuthManagerState::requestLogin);
    // The user comes back by hand.
    platform::NotificationCenter::defaultCenter().post(
        platform::applicationDidBecomeActiveNotification);
    // Posting delivers synchronously: the completion has run without draining the queue.
    ASSERT_EQ(login.count(), 1u);
    EXPECT_EQ(errorOf(login.at(0)), TarloError::userCanceled);
}

// Runs on the shared manager, first completing one login.
TEST_F(AuthFlowTest, LogOutWhileARoundTripWaits) {
    Outcomes first;
    target_->logIn(first.handler());
    ASSERT_TRUE(until([&] { return first.count() == 1; }));
    ASSERT_TRUE(target_->isLoginIn());

    // The second login's deep link opens, but the emulator never sends the user back.
    wallet_->setUserReturn(UserReturn::never);
    Outcomes second;
    target_->logIn(second.handler());
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    // Logging out clears the first login but leaves the second round trip waiting; the redirect
    // opened afterwards still finishes it with a token.
    target_->logOut();
    EXPECT_FALSE(target_->isLoginIn());
    EXPECT_TRUE(
        target_->application(nullptr, *platform::URL::make("tarloclient://com.example.host")));
    ASSERT_TRUE(until([&] { return second.count() == 1; }));
    EXPECT_TRUE(resultAs<TarloAuthToken>(second.at(0)));
    EXPECT_TRUE(target_->isLoginIn());
}

TEST_F(AuthFlowTest, AccountRequestWhileALoginWaitsStopsItsResumption) {
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));

    wallet_->setUserReturn(UserReturn::never);
    Outcomes waiting, account;
    target_->logIn(waiting.handler());
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    // An account request takes over at once: state is none before its answer arrives.
    target_->requestUserInfo(account.handler());
    EXPECT_EQ(core().currentState(), AuthManagerState::none);
    ASSERT_TRUE(until([&] { return account.count() == 1; }));
    // The redirect is still accepted, but the earlier login is not resumed, so `waiting` is never
    // called.
    EXPECT_TRUE(
        target_->application(nullptr, *platform::URL::make("tarloclient://com.example.host")));
    flush();
    EXPECT_EQ(waiting.count(), 0u);
}

// Client ids as services hand them out, through a whole login: the wallet sends the user back to
// the redirect URI exactly as the deep link carried it, and the open-URL entry point takes it.
TEST_F(AuthFlowTest, ClientIdShapesComeBackThroughTheRedirectURI) {
    struct Row {
        std::string clientId;
        std::optional<std::string> bundle;
        std::string redirect;  // as the deep link carries it
    };
    // The deeplink base URL's part after "://" is the redirect host when the bundle has no
    // identifier (the MixedCase row).
    const auto& base = TarloApp::shared().deeplinkBaseURL();
    const std::string domain = base.substr(base.find("://") + 3);
    // The rows show the scheme rule: "tarlo" plus the client id up to its first dot, with case
    // kept. For example, "Client.App.iOS" gives "tarloClient", ".leading" gives just "tarlo", and
    // the 36-letter id gives a 41-character scheme.
    const std::string letters35(35, 'q');
    const std::string letters36 = "Q" + std::string(35, 'r');
    const std::string uuid = "123E4567-e89b-12d3-a456-426614174000";
    const std::vector<Row> rows = {
        {"AbC.def", "com.example.host", "tarloAbC://com.example.host"},
        {"ABC", "com.example.host", "tarloABC://com.example.host"},
        {letters35, "com.example.host", "tarlo" + letters35 + "://com.example.host"},
        {letters36, "com.example.host", "tarlo" + letters36 + "://com.example.host"},  // 41
        {uuid, "com.example.host", "tarlo" + uuid + "://com.example.host"},
        {"x+y-z.app", "com.example.host", "tarlox+y-z://com.example.host"},
        {"Client.App.iOS", "Com.Example.Host", "tarloClient://Com.Example.Host"},
        {"MixedCase", std::nullopt, "tarloMixedCase://" + domain},
        {".leading", "com.example.host", "tarlo://com.example.host"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clientId);
        // Each row sets its own bundle identifier, or none, before configuring the client id.
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary(row.bundle, {}));
        TarloApp::shared().configure(
            TarloConfigure(row.clientId, 2, service_.baseURL(), std::nullopt));
        // A fresh manager per row, so no state of the last row's round trip carries over.
        useOwnManager();
        // The deep link count before this row's login, so the row checks only its own link.
        auto links = wallet_->deepLinks().size();
        Outcomes login;
        target_->logIn(login.handler());
        ASSERT_TRUE(until([&] { return login.count() == 1; }));
        EXPECT_TRUE(resultAs<TarloAuthToken>(login.at(0))) << "the round trip did not resume";
        ASSERT_EQ(wallet_->deepLinks().size(), links + 1);
        EXPECT_EQ(wallet_->deepLinks().back().item("redirect_uri"), row.redirect);
        EXPECT_EQ(service_.lastRequest()->clientId, row.clientId);
        // flush() proves each row's login completes exactly once.
        flush();
        EXPECT_EQ(login.count(), 1u);
    }
}

TEST_F(AuthFlowTest, ClientIdThatCannotFormASchemeIsRefusedBeforeAnythingIsSent) {
    // Each of these client ids cannot form the redirect scheme; every one must be refused before a
    // request is sent.
    for (const std::string clientId :
         {"a_b.app", "my app.x", "a/b.c", "tarlo:x.y", "caf\xC3\xA9.x", "a://b.c"}) {
        SCOPED_TRACE(clientId);
        TarloApp::shared().configure(TarloConfigure(clientId, 2, service_.baseURL(), std::nullopt));
        useOwnManager();
        service_.clearRecords();
        auto links = wallet_->deepLinks().size();
        Outcomes login, signing;
        target_->logIn(login.handler());
        target_->sign("query", signing.flag());
        for (auto* outcomes : {&login, &signing}) {
            // Refused synchronously: the completion has run on the test thread with no draining.
            ASSERT_EQ(outcomes->count(), 1u) << "not refused at once";
            EXPECT_EQ(errorOf(outcomes->at(0)), TarloError::badParameters);
            EXPECT_NE(errorOf(outcomes->at(0))->description().find("the client id"),
                      std::string::npos);
            EXPECT_EQ(outcomes->at(0).thread, std::this_thread::get_id());
        }
        EXPECT_EQ(core().currentState(), AuthManagerState::none);
        // The refusal stores no completion and leaves the state at none.
        EXPECT_FALSE(core().hasCompletion());
        flush();
        // flush() lets any stray request land before the count of prepare requests and deep links
        // is checked.
        EXPECT_EQ(requestsTo("/api/v2/a2a/prepare"), 0u);
        EXPECT_EQ(wallet_->deepLinks().size(), links);
        EXPECT_EQ(login.count(), 1u);
        EXPECT_EQ(signing.count(), 1u);
    }
}

// A bundle identifier that cannot be the redirect URI's host is refused the same way, and the
// refusal names the bundle identifier, not the sound client id.
TEST_F(AuthFlowTest, BundleIdThatCannotBeAHostIsRefusedNamingIt) {
    // Identifiers with whitespace or control characters cannot be a URI host; the client id from
    // SetUp stays valid.
    for (const std::string bundleId : {"com.example\nhost", "com.example host", "com.example\t"}) {
        SCOPED_TRACE(bundleId);
        platform::Bundle::setMain(platform::Bundle::withInfoDictionary(bundleId, {}));
        useOwnManager();
        service_.clearRecords();
        Outcomes login, signing;
        target_->logIn(login.handler());
        target_->sign("query", signing.flag());
        for (auto* outcomes : {&login, &signing}) {
            ASSERT_EQ(outcomes->count(), 1u) << "not refused at once";
            const auto error = errorOf(outcomes->at(0));
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, TarloError::badParameters);
            EXPECT_NE(error->description().find("the bundle identifier"), std::string::npos)
                << error->description();
            // The message must not mention the client id, since that id is valid.
            EXPECT_EQ(error->description().find("client id"), std::string::npos)
                << error->description();
        }
        flush();
        EXPECT_EQ(requestsTo("/api/v2/a2a/prepare"), 0u);
    }
}

// A became-active completion that waits for a library answer: the answer still comes, because no
// library thread waits for host code.
TEST_F(AuthFlowTest, BecameActiveCompletionMayWaitForAResultAnswer) {
    useOwnManager();
    wallet_->setUserReturn(UserReturn::byHand);
    // Shared by the login completion, the inner result completion and the test thread.
    struct Inner {
        std::mutex mutex;
        std::condition_variable called;
        std::optional<Result<ResultDictionary>> answer;
        bool answeredInTime = false;
    };
    auto inner = std::make_shared<Inner>();
    Outcomes login;
    auto record = login.handler();
    AuthManager* manager = target_;
    // When the login is canceled, this completion asks for the result and blocks for up to 5 s. It
    // runs inside until() on the test thread, so the answer can only come from a library thread
    // while the test thread is blocked.
    target_->logIn([inner, record, manager](Result<ResultDictionary> outcome) {
        const bool canceled = !outcome.ok() && outcome.error() == TarloError::userCanceled;
        record(std::move(outcome));
        if (!canceled) {
            return;
        }
        manager->requestAuthResult([inner](Result<ResultDictionary> answer) {
            std::lock_guard lock(inner->mutex);
            inner->answer = std::move(answer);
            inner->called.notify_all();
        });
        std::unique_lock lock(inner->mutex);
        // False when the wait timed out, which means the answer was held back behind this
        // completion.
        inner->answeredInTime =
            inner->called.wait_for(lock, 5s, [&] { return inner->answer.has_value(); });
    });
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    EXPECT_EQ(errorOf(login.at(0)), TarloError::userCanceled);
    {
        std::lock_guard lock(inner->mutex);
        EXPECT_TRUE(inner->answeredInTime) << "the answer waited for the became-active completion";
    }
    // The answer may still arrive after a timeout; wait for it before reading it.
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(inner->mutex);
        return inner->answer.has_value();
    }));
    {
        std::lock_guard lock(inner->mutex);
        ASSERT_TRUE(inner->answer->ok());
        // The result step, started from inside the canceled completion, still exchanges the code
        // for a token and logs in.
        EXPECT_TRUE(std::get_if<TarloAuthToken>(resultValue(inner->answer->value())));
    }
    EXPECT_TRUE(target_->isLoginIn());
    flush();
    // The login completion itself is not called again.
    EXPECT_EQ(login.count(), 1u);
}

TEST_F(AuthFlowTest, FiveHandOffsThenOneBecameActiveEvent) {
    useOwnManager();
    // Five logins, each waiting for a user who never returns; the loop waits for each deep link
    // before starting the next.
    wallet_->setUserReturn(UserReturn::never);
    std::array<Outcomes, 5> trips;
    for (std::size_t i = 0; i < trips.size(); ++i) {
        target_->logIn(trips[i].handler());
        ASSERT_TRUE(until([&] { return wallet_->deepLinks().size() == i + 1; }));
    }
    auto& center = platform::NotificationCenter::defaultCenter();
    // Despite five logins, the manager observes became-active only once.
    EXPECT_EQ(center.observationCount(&core(), platform::applicationDidBecomeActiveNotification),
              1u);
    center.post(platform::applicationDidBecomeActiveNotification);
    // Only the latest login's completion gets userCanceled, synchronously on post.
    ASSERT_EQ(trips[4].count(), 1u);
    EXPECT_EQ(errorOf(trips[4].at(0)), TarloError::userCanceled);

    // The round trip keeps waiting, and the wallet's answer still finishes it.
    EXPECT_TRUE(target_->application(
        nullptr, *platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x")));
    ASSERT_TRUE(until([&] { return trips[4].count() == 2; }));
    EXPECT_TRUE(resultAs<TarloAuthToken>(trips[4].at(1)));
    flush();
    EXPECT_EQ(trips[4].count(), 2u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The four replaced completions are dropped without any call.
        EXPECT_EQ(trips[i].count(), 0u) << "round trip " << i;
    }
    // The observation ends once the round trip has finished.
    EXPECT_EQ(center.observationCount(&core(), platform::applicationDidBecomeActiveNotification),
              0u);
}

TEST_F(AuthFlowTest, DestroyedManagerIsNotCalledByABecameActiveEvent) {
    wallet_->setUserReturn(UserReturn::never);
    auto& center = platform::NotificationCenter::defaultCenter();
    Outcomes login;
    // The core's address, kept so its observation can be counted after the manager is gone.
    const void* identity = nullptr;
    {
        AuthManager manager;
        target_ = &manager;
        identity = &core();
        manager.logIn(login.handler());
        ASSERT_TRUE(until([&] { return wallet_->deepLinks().size() == 1; }));
        EXPECT_EQ(
            center.observationCount(identity, platform::applicationDidBecomeActiveNotification),
            1u);
        // Reset before the manager is destroyed so core() and queued return tasks never use a
        // destroyed manager.
        target_ = &AuthManager::shared();
    }
    // Destroying the manager removes its observation, so the post below reaches nothing.
    EXPECT_EQ(center.observationCount(identity, platform::applicationDidBecomeActiveNotification),
              0u);
    center.post(platform::applicationDidBecomeActiveNotification);
    flush();
    EXPECT_EQ(login.count(), 0u);
}

// The first prepare answer is held back at the service and is to be a failure; a second login
// started meanwhile cuts that request (the service sees its client hang up), so only the second
// one reaches the wallet, the late failure reaches nobody (the replaced completion is dropped
// without a call) and the second round trip stays in place until its token arrives.
TEST_F(AuthFlowTest, SecondLoginBeforeTheFirstPrepareAnswerReplacesTheCompletion) {
    useOwnManager();
    wallet_->setUserReturn(UserReturn::never);
    // One failure with status 500, held back for 30 s, so the second login starts before it
    // arrives.
    service_.setFault(Endpoint::prepare, Fault{.status = 500, .delayMs = 30000, .times = 1});
    Outcomes first, second;
    target_->logIn(first.handler());
    // Recorded only once it has taken the fault: the second prepare gets the normal answer.
    ASSERT_TRUE(until([&] { return requestsTo("/api/v2/a2a/prepare") == 1; }));
    // The second login replaces the first completion and cuts the first request.
    target_->logIn(second.handler());
    ASSERT_TRUE(until([&] { return wallet_->deepLinks().size() == 1; }));
    // The service sees the first request's connection closed.
    ASSERT_TRUE(until([&] { return service_.hangUps() == 1; }));
    flush();
    EXPECT_EQ(first.count(), 0u);
    // The stored completion is the second login's, still waiting in requestLogin.
    EXPECT_TRUE(core().hasCompletion());
    EXPECT_EQ(core().currentState(), AuthManagerState::requestLogin);

    EXPECT_TRUE(target_->application(
        nullptr, *platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x")));
    ASSERT_TRUE(until([&] { return second.count() == 1; }));
    EXPECT_TRUE(resultAs<TarloAuthToken>(second.at(0)));
    flush();
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(second.count(), 1u);
}

// One row of LoginFailureTable: the fault and where it applies, the wallet's decision and the
// expected outcome. The test checks `tarloError` first, then `apiError` with `status`, and
// otherwise expects a result record with status unknown.
struct FailureRow {
    const char* name;
    std::optional<Endpoint> endpoint;
    Fault fault;
    Decision decision;
    // The outcome: a TarloError, or an APIError member with a status.
    std::optional<TarloError> tarloError;
    std::optional<APIError::Member> apiError;
    std::optional<std::int64_t> status;
    // Whether the login gets as far as opening a deep link; prepare failures stop before it.
    bool walletOpened;
};

TEST_F(AuthFlowTest, LoginFailureTable) {
    std::vector<FailureRow> rows = {
        {"prepare 500",
         Endpoint::prepare,
         Fault{.status = 500},
         Decision::approve,
         TarloError::unknown,
         {},
         {},
         false},
        {"prepare without expires_in",
         Endpoint::prepare,
         Fault{.body = R"({"request_id":"x"})"},
         Decision::approve,
         TarloError::unknown,
         {},
         {},
         false},
        {"prepare closes mid-body",
         Endpoint::prepare,
         Fault{.closeMidBody = true},
         Decision::approve,
         TarloError::networkError,
         {},
         {},
         false},
        {"result 500",
         Endpoint::result,
         Fault{.status = 500},
         Decision::approve,
         TarloError::unknown,
         {},
         {},
         true},
        {"result not JSON",
         Endpoint::result,
         Fault{.body = "<html>"},
         Decision::approve,
         TarloError::unknown,
         {},
         {},
         true},
        {"confirmed without a code",
         Endpoint::result,
         Fault{.status = 200, .body = R"({"request_id":"x","status":"confirm"})"},
         Decision::approve,
         TarloError::unknown,
         {},
         {},
         true},
        {"token 400",
         Endpoint::token,
         Fault{.status = 400, .body = R"({"error":"invalid_grant"})"},
         Decision::approve,
         {},
         APIError::Member::httpError,
         400,
         true},
        {"token not JSON",
         Endpoint::token,
         Fault{.body = "nope"},
         Decision::approve,
         {},
         APIError::Member::parseError,
         {},
         true},
        {"rejected", {}, Fault{}, Decision::reject, {}, {}, {}, true},
    };
    // Each row starts with no faults, then sets its own on its endpoint.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_.clearFaults();
        if (row.endpoint) {
            service_.setFault(*row.endpoint, row.fault);
        }
        wallet_->setDecision(row.decision);
        AuthManager manager;
        target_ = &manager;
        auto linksBefore = wallet_->deepLinks().size();
        Outcomes login;
        manager.logIn(login.handler());
        ASSERT_TRUE(until([&] { return login.count() == 1; }));
        auto call = login.at(0);
        // Failures reach the completion on the session's thread.
        EXPECT_NE(call.thread, std::this_thread::get_id());
        auto error = errorOf(call);
        if (row.tarloError) {
            EXPECT_EQ(error, *row.tarloError);
        } else if (row.apiError) {
            ASSERT_TRUE(error && error->apiError());
            EXPECT_EQ(error->apiError()->member(), *row.apiError);
            EXPECT_EQ(error->apiError()->status(), row.status);
        } else {
            // The rejected row: no error, but a result record with status unknown.
            auto record = resultAs<AuthResultReponse>(call);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->status(), AuthResultStatus::unknown);
        }
        EXPECT_FALSE(manager.isLoginIn());
        EXPECT_EQ(wallet_->deepLinks().size() > linksBefore, row.walletOpened);
        if (!row.walletOpened) {
            // A failed prepare leaves the state at prepareLogin and drops the completion after its
            // one call.
            EXPECT_EQ(AuthManagerInspector::core(manager).currentState(),
                      AuthManagerState::prepareLogin);
            EXPECT_FALSE(AuthManagerInspector::core(manager).hasCompletion());
        }
        // flush() proves no second call follows the failure.
        flush();
        EXPECT_EQ(login.count(), 1u);
        target_ = &AuthManager::shared();
    }
    service_.clearFaults();
}

TEST_F(AuthFlowTest, AccountFailures) {
    // Logs in on the shared manager, then fails the account request in three ways.
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    struct Row {
        Fault fault;
        TarloError expected;
    };
    for (const auto& row : {Row{Fault{.status = 401}, TarloError::unknown},
                            Row{Fault{.body = R"({"userid":"u"})"}, TarloError::unknown},
                            Row{Fault{.closeMidBody = true}, TarloError::networkError}}) {
        service_.setFault(Endpoint::userinfo, row.fault);
        Outcomes account;
        target_->requestUserInfo(account.handler());
        ASSERT_TRUE(until([&] { return account.count() == 1; }));
        EXPECT_EQ(errorOf(account.at(0)), row.expected);
        // A failed account request stores no token.
        EXPECT_FALSE(target_->hasToken());
    }
    service_.clearFaults();
}

TEST_F(AuthFlowTest, ConnectionRefusedIsANetworkError) {
    useOwnManager();
    auto base = service_.baseURL();
    // With the service stopped, the login's first request is refused.
    service_.stop();
    Outcomes login;
    target_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    EXPECT_EQ(errorOf(login.at(0)), TarloError::networkError);
    ASSERT_TRUE(service_.start());
    // Configures again with the restarted service's base URL, so later use of the shared app
    // reaches the running emulator.
    TarloApp::shared().configure(
        TarloConfigure("client.ios.app", 2, service_.baseURL(), std::nullopt));
}

TEST_F(AuthFlowTest, FlagForms) {
    Outcomes login;
    // The flag form of login gives the token as a dictionary with access and refresh tokens.
    target_->logIn(login.flag());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    auto call = login.at(0);
    ASSERT_TRUE(call.flag && call.flag->first);
    auto token = std::get<Dictionary>(call.flag->second);
    EXPECT_TRUE(token.contains("access_token") && token.contains("refresh_token"));

    Outcomes account;
    target_->requestUserInfo(account.flag());
    ASSERT_TRUE(until([&] { return account.count() == 1; }));
    auto user = std::get<Dictionary>(account.at(0).flag->second);
    // The account dictionary has exactly these three keys.
    EXPECT_EQ(user.size(), 3u);
    EXPECT_TRUE(user.contains("userid") && user.contains("address") && user.contains("sub"));

    // A pending login is not a token for the flag form.
    wallet_->setDecision(Decision::leavePending);
    Outcomes pending;
    target_->logIn(pending.flag());
    ASSERT_TRUE(until([&] { return pending.count() == 1; }));
    // A pending login fails the flag form with unknown instead of handing over a record.
    EXPECT_FALSE(pending.at(0).flag->first);
    EXPECT_EQ(std::get<Error>(pending.at(0).flag->second), TarloError::unknown);

    // A signing's result text is a list of texts: requestAuthResult's flag form hands it over.
    wallet_->setDecision(Decision::approve);
    // The user never returns, so the signing stays in requestSign while its result is asked for.
    wallet_->setUserReturn(UserReturn::never);
    Outcomes signing;
    target_->sign("q", signing.flag());
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestSign; }));
    Outcomes result;
    target_->requestAuthResult(result.flag());
    ASSERT_TRUE(until([&] { return result.count() == 1; }));
    ASSERT_TRUE(result.at(0).flag->first);
    auto compact = std::get<Dictionary>(result.at(0).flag->second);
    EXPECT_TRUE(compact["result"].is_array());
    // The flag form's dictionary uses the key `requestId`, while a signing's own flag result (see
    // SignWithItemsSendsTheFormAsAJWT) uses `request_id`.
    EXPECT_EQ(compact["requestId"], service_.lastRequest()->requestId);
}

}  // namespace
}  // namespace tarlo
