// The auth core's state tables on parts of the test's own: a session answering from a table, an
// application that records what it opens, a private notification center, an inline main queue
// and deadlines the test fires. Every answer is delivered by the test, on its own thread, so
// each step of a round trip can be looked at before the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_collaborators.h"
#include "auth/auth_manager_core.h"
#include "support/desktop_sandbox.h"
#include "tarlo/auth/auth_manager.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"

namespace tarlo {
namespace {

using detail::AuthManagerCore;
using detail::DeadlineTimer;
using platform::applicationDidBecomeActiveNotification;

/// What the table session answers for one path.
struct Answer {
    int status = 200;
    std::string body;
};

/// A session that answers every request from a table (status and body by path; a path missing
/// from the table fails in the transport), when the test calls deliver().
class TableSession : public platform::URLSession {
public:
    std::map<std::string, Answer> answers;

    std::shared_ptr<platform::URLSessionDataTask> dataTask(
        platform::URLRequest request, platform::DataTaskCompletion completion) override {
        return std::make_shared<Task>(this, std::move(request), std::move(completion));
    }

    /// Answers every resumed request in order, on this thread, and those they lead to.
    void deliver() {
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::lock_guard lock(mutex_);
                if (resumed_.empty()) {
                    return;
                }
                task = resumed_.front();
                resumed_.pop_front();
            }
            task->answer(*this);
        }
    }

    /// Answers the first resumed request only, on this thread; false when none waits.
    bool deliverOne() {
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(mutex_);
            if (resumed_.empty()) {
                return false;
            }
            task = resumed_.front();
            resumed_.pop_front();
        }
        task->answer(*this);
        return true;
    }

    /// The paths asked for, in the order the requests were resumed.
    std::vector<std::string> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    class Task : public platform::URLSessionDataTask, public std::enable_shared_from_this<Task> {
    public:
        Task(TableSession* session, platform::URLRequest request,
             platform::DataTaskCompletion completion)
            : session_(session), request_(std::move(request)), completion_(std::move(completion)) {}

        void resume() override {
            std::lock_guard lock(session_->mutex_);
            if (!resumed_) {
                resumed_ = true;
                session_->asked_.push_back(request_.url.path());
                session_->resumed_.push_back(shared_from_this());
            }
        }
        void cancel() override { cancelled_ = true; }

        void answer(const TableSession& session) {
            auto completion = std::move(completion_);
            if (cancelled_) {
                completion(std::nullopt, nullptr, platform::TransportError{42, "cancelled"});
                return;
            }
            auto it = session.answers.find(request_.url.path());
            if (it == session.answers.end()) {
                completion(std::nullopt, nullptr,
                           platform::TransportError{7, "Couldn't connect to server"});
                return;
            }
            completion(dataFromString(it->second.body),
                       std::make_shared<platform::HTTPURLResponse>(request_.url, it->second.status),
                       std::nullopt);
        }

    private:
        TableSession* session_;
        platform::URLRequest request_;
        platform::DataTaskCompletion completion_;
        bool resumed_ = false;  // guarded by the session's mutex_
        std::atomic<bool> cancelled_{false};
    };

    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<Task>> resumed_;
    std::vector<std::string> asked_;
};

/// An application that records what it opens; it may handle no address, or fail to start.
class FakeApplication : public platform::Application {
public:
    bool handlesAddresses = true;
    bool starts = true;
    std::vector<std::string> opened;
    /// Schemes no application handles.
    std::set<std::string> unhandledSchemes;
    /// Schemes whose opener reports a failure once it has run.
    std::set<std::string> failingSchemes;
    /// Whether the outcome of an opening waits in `held` until the test reports it.
    bool reportsLater = false;
    std::vector<std::pair<OpenOutcome, OpenCompletion>> held;

    bool canOpenURL(const platform::URL& url) override {
        return handlesAddresses && !unhandledSchemes.count(url.scheme());
    }
    void openURL(const platform::URL& url) override { opened.push_back(url.absoluteString()); }
    bool tryOpenURL(const platform::URL& url) override {
        openURL(url);
        return starts;
    }
    void openURLWithOutcome(const platform::URL& url, OpenCompletion completion) override {
        if (!failingSchemes.count(url.scheme())) {
            Application::openURLWithOutcome(url, std::move(completion));
            return;
        }
        openURL(url);
        if (reportsLater) {
            held.emplace_back(OpenOutcome::failed, std::move(completion));
        } else {
            completion(OpenOutcome::failed);
        }
    }
};

/// Deadlines that pass when the test says so.
class FakeDeadlines {
public:
    detail::DeadlineScheduler scheduler() {
        return {.schedule =
                    [this](DeadlineTimer::Clock::time_point, DeadlineTimer::Action action) {
                        std::lock_guard lock(mutex_);
                        actions_.emplace(next_, std::move(action));
                        return next_++;
                    },
                .cancel =
                    [this](DeadlineTimer::Id id) {
                        std::lock_guard lock(mutex_);
                        actions_.erase(id);
                    }};
    }
    std::size_t scheduled() const {
        std::lock_guard lock(mutex_);
        return actions_.size();
    }
    /// Runs every action scheduled and not cancelled.
    void passAll() {
        std::map<DeadlineTimer::Id, DeadlineTimer::Action> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(actions_);
        }
        for (auto& [id, action] : due) {
            action();
        }
    }

private:
    mutable std::mutex mutex_;
    std::map<DeadlineTimer::Id, DeadlineTimer::Action> actions_;
    DeadlineTimer::Id next_ = 1;
};

constexpr const char* kPrepare = "/api/v2/a2a/prepare";
constexpr const char* kResult = "/api/v2/a2a/result";
constexpr const char* kToken = "/api/v2/oauth/token";
constexpr const char* kUser = "/api/v2/oauth/userinfo";

/// The answers of a wallet service that registers the request and whose user approved it.
std::map<std::string, Answer> approvingService() {
    return {
        {kPrepare, {200, R"({"request_id":"R-1","expires_in":600})"}},
        {kResult, {200, R"({"request_id":"R-1","status":"confirm","result":"CODE-1"})"}},
        {kToken,
         {200,
          R"({"access_token":"AT-1","expires_in":3600,"token_type":"Bearer","refresh_token":"RT-1"})"}},
        {kUser, {200, R"({"userid":"U-1","address":"0xabc","sub":"S-1"})"}},
    };
}

class AuthCoreStateTest : public testing::Test {
protected:
    void SetUp() override {
        // The REST client reads the base address of the shared configuration.
        TarloApp::shared().configure(
            TarloConfigure("client.core.test", 2, "https://wallet.test", std::nullopt));
        start();
    }
    void TearDown() override { core_->release(); }

    /// A new core with new parts (the approving service's answers).
    void start() {
        if (core_) {
            core_->release();
        }
        calls_.clear();
        session_ = std::make_shared<TableSession>();
        session_->answers = approvingService();
        application_ = std::make_shared<FakeApplication>();
        core_ = std::make_shared<AuthManagerCore>(detail::AuthCollaborators{
            .app = TarloApp::shared(),
            .mainBundle = [bundle = bundle_] { return bundle; },
            .application = [application = application_] { return application; },
            .notifications = center_,
            .mainQueue = [](platform::MainQueue::Task task) { task(); },
            .deadlines = deadlines_.scheduler(),
            .defaultSession = [session = session_] { return session; },
            .accountToken = [this] { return core_->authToken(); },
        });
    }

    CompletionHandler record() {
        return [this](Result<ResultDictionary> outcome) { calls_.push_back(std::move(outcome)); };
    }

    /// The wallet sends the user back to the redirect URI.
    bool sendBack() {
        auto url = platform::URL::make("tarloclient://com.example.core/back?request_id=R-1");
        return url && core_->openURL(*url, /*onlyWhileWaiting=*/true);
    }
    void becomeActive() { center_.post(applicationDidBecomeActiveNotification); }
    std::size_t observers() const {
        return center_.observationCount(core_.get(), applicationDidBecomeActiveNotification);
    }

    /// The record of a success, or null.
    template <class Record>
    static const Record* value(const Result<ResultDictionary>& outcome) {
        if (!outcome.ok()) {
            return nullptr;
        }
        const auto* result = resultValue(outcome.value());
        return result == nullptr ? nullptr : std::get_if<Record>(result);
    }

    std::shared_ptr<const platform::Bundle> bundle_ =
        platform::Bundle::withInfoDictionary("com.example.core", {});
    std::shared_ptr<FakeApplication> application_;
    std::shared_ptr<TableSession> session_;
    platform::NotificationCenter center_;
    FakeDeadlines deadlines_;
    std::shared_ptr<AuthManagerCore> core_;
    std::vector<Result<ResultDictionary>> calls_;
};

TEST_F(AuthCoreStateTest, LoginGoesThroughEveryStateToTheTokenAndTheAccount) {
    core_->logIn(record());
    EXPECT_EQ(core_->currentState(), AuthManagerState::prepareLogin);
    EXPECT_TRUE(core_->hasCompletion());
    EXPECT_TRUE(application_->opened.empty());

    session_->deliver();  // the registration: the wallet is opened on the main queue
    EXPECT_EQ(core_->currentState(), AuthManagerState::requestLogin);
    EXPECT_EQ(core_->requestId(), "R-1");
    EXPECT_EQ(observers(), 1u);
    ASSERT_EQ(application_->opened.size(), 1u);
    auto deepLink = platform::URLComponents::make(application_->opened[0]);
    ASSERT_TRUE(deepLink);
    EXPECT_EQ(deepLink->path(), "/authentication");
    auto items = deepLink->queryItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].value, "R-1");
    // The redirect URI: the client id's first piece and the core's own bundle.
    EXPECT_EQ(items[1].value, "tarloclient://com.example.core");

    ASSERT_TRUE(sendBack());
    EXPECT_EQ(core_->currentState(), AuthManagerState::requestLoginResult);
    becomeActive();       // after the return: nothing to report
    session_->deliver();  // the result, then the token
    EXPECT_EQ(core_->currentState(), AuthManagerState::none);
    EXPECT_EQ(observers(), 0u);
    ASSERT_EQ(calls_.size(), 1u);
    const auto* token = value<TarloAuthToken>(calls_[0]);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->accessToken(), "AT-1");
    EXPECT_EQ(core_->authToken(), *token);
    // The result step leaves the completion stored: the legacy entry point may resume it.
    EXPECT_TRUE(core_->hasCompletion());

    core_->requestUserInfo(record());
    session_->deliver();
    ASSERT_EQ(calls_.size(), 2u);
    const auto* user = value<TarloUser>(calls_[1]);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->address(), "0xabc");
    ASSERT_TRUE(core_->currentUser());
    EXPECT_EQ(core_->currentUser()->accessTokenInfo(), *token);
    EXPECT_EQ(session_->asked(), (std::vector<std::string>{kPrepare, kResult, kToken, kUser}));
    EXPECT_EQ(core_->operationsUnderWay(), 0u);
}

TEST_F(AuthCoreStateTest, SigningHandsTheResultRecordOverWithoutAToken) {
    session_->answers[kResult] = {200,
                                  R"({"request_id":"R-1","status":"confirm","result":"0xsig"})"};
    core_->sign("the query", record());
    EXPECT_EQ(core_->currentState(), AuthManagerState::prepareSign);
    session_->deliver();
    EXPECT_EQ(core_->currentState(), AuthManagerState::requestSign);
    ASSERT_EQ(application_->opened.size(), 1u);
    auto deepLink = platform::URLComponents::make(application_->opened[0]);
    ASSERT_TRUE(deepLink);
    EXPECT_EQ(deepLink->path(), "/signature");
    auto items = deepLink->queryItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[2].name, "query");
    EXPECT_EQ(items[2].value, "the query");

    ASSERT_TRUE(sendBack());
    EXPECT_EQ(core_->currentState(), AuthManagerState::requestSignResult);
    session_->deliver();
    ASSERT_EQ(calls_.size(), 1u);
    const auto* signature = value<AuthResultReponse>(calls_[0]);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->status(), AuthResultStatus::confirm);
    EXPECT_EQ(signature->result(), "0xsig");
    EXPECT_EQ(core_->currentState(), AuthManagerState::none);
    EXPECT_EQ(observers(), 0u);
    EXPECT_FALSE(core_->authToken());
    EXPECT_EQ(session_->asked(), (std::vector<std::string>{kPrepare, kResult}));
}

// The user comes back by hand (from the wallet, or from the install page when no application
// handles the deep link): each became-active event reports userCanceled and the round trip keeps
// waiting, until the wallet's answer ends it with the same completion.
TEST_F(AuthCoreStateTest, ComingBackWithoutAnAnswerReportsUserCanceledAndKeepsWaiting) {
    for (bool handlesDeepLink : {true, false}) {
        SCOPED_TRACE(handlesDeepLink);
        start();
        if (!handlesDeepLink) {
            application_->unhandledSchemes = {"tarlo-wallet"};
        }
        core_->logIn(record());
        session_->deliver();
        ASSERT_EQ(application_->opened.size(), 1u);
        EXPECT_EQ(application_->opened[0].rfind(handlesDeepLink ? "tarlo-wallet:" : "https:", 0),
                  0u);
        becomeActive();
        becomeActive();
        ASSERT_EQ(calls_.size(), 2u);
        for (const auto& call : calls_) {
            EXPECT_EQ(call.error(), TarloError::userCanceled);
        }
        EXPECT_EQ(core_->currentState(), AuthManagerState::requestLogin);
        EXPECT_EQ(observers(), 1u);
        EXPECT_TRUE(core_->hasCompletion());

        ASSERT_TRUE(sendBack());
        session_->deliver();
        ASSERT_EQ(calls_.size(), 3u);
        EXPECT_TRUE(value<TarloAuthToken>(calls_[2]));
        EXPECT_EQ(observers(), 0u);
        becomeActive();
        EXPECT_EQ(calls_.size(), 3u);
    }
}

// When neither the wallet's deep link nor its install page can be opened, nobody will ever come
// back: the round trip ends with needInstallWallet, once, whether the application says so at
// once or its opener reports the failure later, and leaves nothing behind (state, completion,
// observer, journal entry). An install page that opens keeps the round trip waiting.
TEST_F(AuthCoreStateTest, AWalletThatCannotBeOpenedEndsWithNeedInstallWallet) {
    struct Row {
        const char* name;
        std::set<std::string> unhandled;
        std::set<std::string> failing;
        bool reportsLater;
        std::size_t openings;  // addresses handed to the opener
        bool ends;
    };
    const std::vector<Row> rows = {
        {"no handler for either address", {"tarlo-wallet", "https"}, {}, false, 0, true},
        {"both openings fail", {}, {"tarlo-wallet", "https"}, false, 2, true},
        {"the deep link fails, no handler for the install page",
         {"https"},
         {"tarlo-wallet"},
         false,
         1,
         true},
        {"the opener reports both failures later", {}, {"tarlo-wallet", "https"}, true, 2, true},
        {"the deep link fails, the install page opens", {}, {"tarlo-wallet"}, false, 2, false},
    };
#ifndef _WIN32
    test::DesktopSandbox desktop;  // the journal's folder
    const std::optional<std::filesystem::path> entry =
        desktop.path("state/tarlo/pending/com.example.core.json");
#else
    // The journal's Windows folder is the user's own; its entries are tested apart there.
    const std::optional<std::filesystem::path> entry;
#endif
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        core_->setPendingJournal(entry.has_value());
        application_->unhandledSchemes = row.unhandled;
        application_->failingSchemes = row.failing;
        application_->reportsLater = row.reportsLater;
        core_->logIn(record());
        session_->deliver();
        if (entry && (row.reportsLater || !row.ends)) {
            EXPECT_TRUE(std::filesystem::exists(*entry));  // written at the hand-off
        }
        for (std::size_t i = 0; row.reportsLater && i < application_->held.size(); ++i) {
            EXPECT_TRUE(calls_.empty());
            // Reported on the opener's own thread, as a reaped process is.
            // Taken out first: the report may lead to the next opening, which adds to `held`.
            auto [outcome, report] = std::move(application_->held[i]);
            std::thread([&] { report(outcome); }).join();
        }
        application_->held.clear();
        EXPECT_EQ(application_->opened.size(), row.openings);
        if (!row.ends) {
            EXPECT_TRUE(calls_.empty());
            EXPECT_EQ(core_->currentState(), AuthManagerState::requestLogin);
            EXPECT_EQ(observers(), 1u);
            core_->cancel();
            continue;
        }
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].error(), TarloError::needInstallWallet);
        EXPECT_EQ(core_->currentState(), AuthManagerState::none);
        EXPECT_FALSE(core_->hasCompletion());
        EXPECT_EQ(observers(), 0u);
        EXPECT_FALSE(entry && std::filesystem::exists(*entry));
        // Nothing more: a became-active event and a return find nothing to resume.
        becomeActive();
        EXPECT_TRUE(sendBack());
        session_->deliver();
        EXPECT_EQ(calls_.size(), 1u);
        EXPECT_EQ(session_->asked(), std::vector<std::string>{kPrepare});
    }
}

// A new round trip replaces the one under way, whether its registration is still in flight
// (cut: its answer is dropped, the wallet is opened once) or it waits for the user. The replaced
// completion is dropped without a call, or ended with userCanceled when it asked to be; the new
// round trip runs to its end as if alone. A login already back from the wallet (asking for its
// result, or exchanging its code) is not cut: it keeps its token and its completion hears of it;
// so does a waiting login whose result the host asked for itself, with the host's completion.
TEST_F(AuthCoreStateTest, ANewRoundTripReplacesTheOneUnderWay) {
    enum class Phase { preparing, waiting, askingForTheResult, exchangingTheCode, hostAsked };
    const std::vector<std::pair<Phase, const char*>> phases = {
        {Phase::preparing, "preparing"},
        {Phase::waiting, "waiting"},
        {Phase::askingForTheResult, "asking for the result"},
        {Phase::exchangingTheCode, "exchanging the code"},
        {Phase::hostAsked, "the host asked for the result"},
    };
    for (const auto& [phase, phaseName] : phases) {
        for (bool endsWhenReplaced : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "first " << phaseName << ", ends when replaced " << endsWhenReplaced);
            start();
            std::vector<Result<ResultDictionary>> first, host;
            detail::RoundTripOptions options;
            options.endsWhenReplaced = endsWhenReplaced;
            core_->logIn(
                [&](Result<ResultDictionary> outcome) { first.push_back(std::move(outcome)); },
                options);
            if (phase != Phase::preparing) {
                session_->deliver();
                ASSERT_EQ(core_->currentState(), AuthManagerState::requestLogin);
            }
            if (phase == Phase::askingForTheResult || phase == Phase::exchangingTheCode) {
                ASSERT_TRUE(sendBack());
            }
            if (phase == Phase::exchangingTheCode) {
                ASSERT_TRUE(session_->deliverOne());  // the result: the exchange starts
                ASSERT_EQ(session_->asked().back(), kToken);
            }
            if (phase == Phase::hostAsked) {
                core_->requestAuthResult(
                    [&](Result<ResultDictionary> outcome) { host.push_back(std::move(outcome)); });
            }
            const bool goesOn = phase == Phase::askingForTheResult ||
                                phase == Phase::exchangingTheCode || phase == Phase::hostAsked;
            // Who hears of the first login's end: its own completion, or the host's completion
            // of the result request (and a one-shot form's own with it).
            const std::size_t firstEnds = !goesOn                                         ? 0u
                                          : phase != Phase::hostAsked || endsWhenReplaced ? 1u
                                                                                          : 0u;

            core_->sign("second", record());
            EXPECT_EQ(core_->currentState(), AuthManagerState::prepareSign);
            const std::size_t replacedCalls = endsWhenReplaced && !goesOn ? 1u : 0u;
            ASSERT_EQ(first.size(), replacedCalls);
            if (replacedCalls == 1) {
                EXPECT_EQ(first[0].error(), TarloError::userCanceled);
            }
            becomeActive();  // the second has not been handed off: nothing to report
            session_->deliver();
            EXPECT_EQ(core_->currentState(), AuthManagerState::requestSign);
            EXPECT_EQ(application_->opened.size(), phase == Phase::preparing ? 1u : 2u);
            if (goesOn) {
                // The first finished as if alone: its token is kept and handed over once.
                ASSERT_EQ(first.size(), firstEnds);
                ASSERT_EQ(host.size(), phase == Phase::hostAsked ? 1u : 0u);
                const auto& ending = phase == Phase::hostAsked ? host[0] : first[0];
                const auto* token = value<TarloAuthToken>(ending);
                ASSERT_TRUE(token) << (ending.ok() ? "" : ending.error().description());
                EXPECT_EQ(core_->authToken(), *token);
            } else {
                EXPECT_FALSE(core_->authToken());
            }
            ASSERT_TRUE(sendBack());
            session_->deliver();
            ASSERT_EQ(calls_.size(), 1u);
            EXPECT_TRUE(value<AuthResultReponse>(calls_[0]));
            EXPECT_EQ(first.size(), goesOn ? firstEnds : replacedCalls);
            EXPECT_EQ(core_->currentState(), AuthManagerState::none);
            EXPECT_EQ(observers(), 0u);
            EXPECT_EQ(core_->operationsUnderWay(), 0u);
        }
    }
}

// The waiting of a round trip ends otherwise than by a return: the host asks for the result
// itself, or for the account. The round trip's deadline ends with it, so no timedOut comes
// after the outcome; a one-shot form's completion hears the outcome (or why it ended).
TEST_F(AuthCoreStateTest, WhatEndsTheWaitingEndsTheDeadline) {
    for (bool account : {false, true}) {
        for (bool endsWhenReplaced : {false, true}) {
            SCOPED_TRACE(testing::Message() << (account ? "the account" : "the host's own result")
                                            << ", ends when replaced " << endsWhenReplaced);
            start();
            if (account) {
                core_->logIn(record());  // a login held, whose account can be read
                session_->deliver();
                ASSERT_TRUE(sendBack());
                session_->deliver();
                ASSERT_TRUE(core_->authToken());
                calls_.clear();
            }
            std::vector<Result<ResultDictionary>> waiting;
            detail::RoundTripOptions options;
            options.endsWhenReplaced = endsWhenReplaced;
            options.deadline = std::chrono::seconds(30);
            core_->logIn(
                [&](Result<ResultDictionary> outcome) { waiting.push_back(std::move(outcome)); },
                options);
            session_->deliver();
            ASSERT_EQ(core_->currentState(), AuthManagerState::requestLogin);
            ASSERT_EQ(deadlines_.scheduled(), 1u);

            if (account) {
                core_->requestUserInfo(record());
            } else {
                core_->requestAuthResult(record());
            }
            EXPECT_EQ(deadlines_.scheduled(), 0u);
            session_->deliver();
            ASSERT_EQ(calls_.size(), 1u);
            if (account) {
                EXPECT_TRUE(value<TarloUser>(calls_[0]));
            } else {
                EXPECT_TRUE(value<TarloAuthToken>(calls_[0]));
            }
            deadlines_.passAll();
            sendBack();
            becomeActive();
            session_->deliver();
            if (!endsWhenReplaced) {
                EXPECT_TRUE(waiting.empty());
            } else {
                ASSERT_EQ(waiting.size(), 1u);
                if (account) {
                    EXPECT_EQ(waiting[0].error(), TarloError::userCanceled);
                } else {
                    EXPECT_TRUE(value<TarloAuthToken>(waiting[0]));
                }
            }
            EXPECT_EQ(core_->currentState(), AuthManagerState::none);
            EXPECT_EQ(observers(), 0u);
            EXPECT_EQ(core_->operationsUnderWay(), 0u);
        }
    }
}

// The user comes back (or a stray address arrives) before the wallet's decision reached the
// service: the completion hears the undecided record, and the round trip waits on, deadline
// and all, until a later return finds the decision. A one-shot form is not resolved by it.
TEST_F(AuthCoreStateTest, AReturnBeforeTheWalletDecidedKeepsTheRoundTripWaiting) {
    for (const char* status : {"pending", "prepare"}) {
        for (bool oneShot : {false, true}) {
            SCOPED_TRACE(testing::Message() << status << (oneShot ? ", one-shot" : ""));
            start();
            session_->answers[kResult] = {
                200, std::string(R"({"request_id":"R-1","status":")") + status + R"("})"};
            detail::RoundTripOptions options;
            options.deadline = std::chrono::seconds(30);
            std::vector<Error> heard;
            if (oneShot) {
                options.interimObserver = [&](const Error& error) { heard.push_back(error); };
                options.endsWhenReplaced = true;
            }
            core_->logIn(record(), options);
            session_->deliver();
            ASSERT_TRUE(sendBack());
            session_->deliver();

            ASSERT_EQ(calls_.size(), oneShot ? 0u : 1u);
            if (!oneShot) {
                const auto* undecided = value<AuthResultReponse>(calls_[0]);
                ASSERT_TRUE(undecided);
                EXPECT_EQ(rawValue(undecided->status()), status);
            }
            EXPECT_EQ(core_->currentState(), AuthManagerState::requestLogin);
            EXPECT_EQ(observers(), 1u);
            EXPECT_EQ(deadlines_.scheduled(), 1u) << "the deadline runs on";
            EXPECT_EQ(core_->operationsUnderWay(), 1u);
            becomeActive();  // still waiting: the user came back without the answer
            EXPECT_EQ(calls_.size(), oneShot ? 0u : 2u);
            EXPECT_EQ(heard.size(), oneShot ? 1u : 0u);

            session_->answers = approvingService();
            ASSERT_TRUE(sendBack());
            session_->deliver();
            ASSERT_FALSE(calls_.empty());
            EXPECT_TRUE(value<TarloAuthToken>(calls_.back()));
            EXPECT_EQ(calls_.size(), oneShot ? 1u : 3u);
            EXPECT_EQ(core_->currentState(), AuthManagerState::none);
            EXPECT_EQ(deadlines_.scheduled(), 0u);
            EXPECT_EQ(observers(), 0u);
            EXPECT_EQ(core_->operationsUnderWay(), 0u);
        }
    }
}

// Every way a round trip ends: the completion is called once with the outcome, the observer is
// gone, and the state and the stored completion are what that end leaves. Nothing comes later:
// the session is flushed and the host becomes active again after the end.
TEST_F(AuthCoreStateTest, EveryEndCallsTheCompletionOnceAndLeavesNoObserver) {
    enum class Event { none, sentBack, hostCancels, deadlinePasses };
    struct Case {
        const char* name;
        App2AppAuthType type;
        std::map<std::string, Answer> answers;  // over the approving service's
        Event event;
        std::optional<TarloError> error;  // mapped; none: success
        AuthManagerState state;
        bool keepsCompletion;
        bool openerStarts = true;
        std::optional<AuthResultStatus> status = std::nullopt;  // of a result record handed over
        // The code exchange's REST failure, handed over as it is (not mapped): its member and
        // HTTP status.
        std::optional<APIError::Member> apiError = std::nullopt;
        std::optional<std::int64_t> httpStatus = std::nullopt;
    };
    const auto none = AuthManagerState::none;
    const auto auth = App2AppAuthType::auth;
    const auto sign = App2AppAuthType::sign;
    const std::vector<Case> cases = {
        {"rejected in the wallet",
         auth,
         {{kResult, {200, R"({"request_id":"R-1","status":"unknown"})"}}},
         Event::sentBack,
         std::nullopt,
         none,
         true,
         true,
         AuthResultStatus::unknown},
        {"cancelled in the wallet",
         auth,
         {{kResult, {404, R"({"error":"canceled"})"}}},
         Event::sentBack,
         TarloError::userCanceled,
         none,
         true},
        {"result: server failure",
         sign,
         {{kResult, {500, "oops"}}},
         Event::sentBack,
         TarloError::unknown,
         none,
         true},
        {"result: not JSON",
         auth,
         {{kResult, {200, "{\"request_id\":"}}},
         Event::sentBack,
         TarloError::unknown,
         none,
         true},
        {"result: JSON of another shape",
         auth,
         {{kResult, {200, R"([1,2,3])"}}},
         Event::sentBack,
         TarloError::unknown,
         none,
         true},
        {"result: unreachable",
         auth,
         {{kResult, {0, ""}}},
         Event::sentBack,
         TarloError::networkError,
         none,
         true},
        {"login confirmed without a code",
         auth,
         {{kResult, {200, R"({"request_id":"R-1","status":"confirm"})"}}},
         Event::sentBack,
         TarloError::unknown,
         none,
         true},
        {"token: server failure",
         auth,
         {{kToken, {503, ""}}},
         Event::sentBack,
         TarloError::unknown,
         none,
         true,
         true,
         std::nullopt,
         APIError::Member::httpError,
         503},
        {"token: code refused",
         auth,
         {{kToken, {400, R"({"error":"invalid_grant"})"}}},
         Event::sentBack,
         TarloError::unknown,
         none,
         true,
         true,
         std::nullopt,
         APIError::Member::httpError,
         400},
        {"token: not the record",
         auth,
         {{kToken, {200, R"({"access_token":7})"}}},
         Event::sentBack,
         TarloError::unknown,
         none,
         true,
         true,
         std::nullopt,
         APIError::Member::parseError},
        {"prepare: server failure",
         auth,
         {{kPrepare, {500, "{}"}}},
         Event::none,
         TarloError::unknown,
         AuthManagerState::prepareLogin,
         false},
        {"prepare: not JSON",
         sign,
         {{kPrepare, {200, "<html>"}}},
         Event::none,
         TarloError::unknown,
         AuthManagerState::prepareSign,
         false},
        {"prepare: unreachable",
         auth,
         {{kPrepare, {0, ""}}},
         Event::none,
         TarloError::networkError,
         AuthManagerState::prepareLogin,
         false},
        {"the host cancels while waiting",
         auth,
         {},
         Event::hostCancels,
         TarloError::userCanceled,
         none,
         false},
        {"the deadline passes", sign, {}, Event::deadlinePasses, TarloError::timedOut, none, false},
        {"the opener does not start",
         auth,
         {},
         Event::none,
         TarloError::unknown,
         none,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        for (const auto& [path, answer] : c.answers) {
            if (answer.status == 0) {
                session_->answers.erase(path);  // the transport fails
            } else {
                session_->answers[path] = answer;
            }
        }
        application_->starts = c.openerStarts;
        detail::RoundTripOptions options;
        if (c.event == Event::deadlinePasses) {
            options.deadline = std::chrono::seconds(30);
        }
        if (c.type == auth) {
            core_->logIn(record(), options);
        } else {
            core_->sign("q", record(), options);
        }
        session_->deliver();
        switch (c.event) {
            case Event::none:
                break;
            case Event::sentBack:
                ASSERT_TRUE(sendBack());
                break;
            case Event::hostCancels:
                core_->cancel();
                break;
            case Event::deadlinePasses:
                ASSERT_EQ(deadlines_.scheduled(), 1u);
                deadlines_.passAll();
                break;
        }
        session_->deliver();

        ASSERT_EQ(calls_.size(), 1u);
        if (c.error) {
            ASSERT_FALSE(calls_[0].ok());
            const auto& error = calls_[0].error();
            EXPECT_EQ(AuthManager::mapError(error), *c.error);
            if (c.apiError) {
                // The APIError itself, not a TarloError made from it.
                EXPECT_FALSE(error.tarloError()) << error.description();
                ASSERT_NE(error.apiError(), nullptr) << error.description();
                EXPECT_EQ(error.apiError()->member(), *c.apiError);
                EXPECT_EQ(error.apiError()->status(), c.httpStatus);
            } else {
                EXPECT_TRUE(error.tarloError()) << error.description();
            }
        } else {
            const auto* record = value<AuthResultReponse>(calls_[0]);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->status(), c.status);
        }
        EXPECT_EQ(core_->currentState(), c.state);
        EXPECT_EQ(core_->hasCompletion(), c.keepsCompletion);
        EXPECT_EQ(observers(), 0u);
        EXPECT_EQ(deadlines_.scheduled(), 0u);
        EXPECT_EQ(core_->operationsUnderWay(), 0u);
        EXPECT_FALSE(core_->authToken());

        // Nothing later: no answer left to deliver calls it, nor does the host coming back.
        becomeActive();
        session_->deliver();
        EXPECT_EQ(calls_.size(), 1u);
    }
}

// Releasing the core (its manager is destroyed) while a became-active event is being delivered
// on another thread: the release returns only after that call of the completion has returned, so
// nothing reaches a completion afterwards. A release from inside the callback does not wait for
// itself.
TEST_F(AuthCoreStateTest, ReleaseWaitsForABecameActiveCallOnAnotherThread) {
    std::promise<void> entered, letGo;
    auto mayReturn = letGo.get_future().share();
    std::atomic<bool> released{false};
    std::atomic<bool> calledAfterRelease{false};
    core_->logIn([&](Result<ResultDictionary>) {
        entered.set_value();
        mayReturn.wait();
        calledAfterRelease = released.load();
    });
    session_->deliver();
    std::thread poster([&] { becomeActive(); });
    entered.get_future().wait();
    auto releasing = std::async(std::launch::async, [&] {
        core_->release();
        released = true;
    });
    // Given time to overtake the call, a release that does not wait returns now.
    EXPECT_EQ(releasing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    letGo.set_value();
    releasing.get();
    poster.join();
    EXPECT_FALSE(calledAfterRelease) << "the completion ran on after the release had returned";

    // From inside its own callback: no wait for itself.
    start();
    int calls = 0;
    core_->logIn([&](Result<ResultDictionary>) {
        ++calls;
        core_->release();
    });
    session_->deliver();
    std::thread inside([&] { becomeActive(); });
    inside.join();
    EXPECT_EQ(calls, 1);
    becomeActive();
    EXPECT_EQ(calls, 1) << "released: no more calls";
}

}  // namespace
}  // namespace tarlo
