// A manager with a completion executor: every completion of every kind is handed to it, none is
// called on a library thread or inside the call that started its operation, the order the
// library produced them in is kept, and the executor may be the main queue itself.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "auth/auth_manager_core.h"
#include "support/round_trip_fixture.h"
#include "tarlo/auth/round_trip_outcome.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/store/in_memory_token_store.h"

namespace tarlo {
namespace {

using emulator::Decision;
using emulator::UserReturn;
using namespace std::chrono_literals;

/// Whether the calling thread is running a task of a HostLoop now.
thread_local bool runningHostTask = false;

/// The host's loop as the completion executor: tasks wait until the test runs them.
class HostLoop {
public:
    platform::MainQueue::Executor executor() {
        return [state = state_](platform::MainQueue::Task task) {
            std::lock_guard lock(state->mutex);
            state->tasks.push_back(std::move(task));
        };
    }
    std::size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->tasks.size();
    }
    /// Runs every task handed over so far (and those they hand over), on this thread.
    std::size_t drain() {
        std::size_t ran = 0;
        for (;;) {
            platform::MainQueue::Task task;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->tasks.empty()) {
                    return ran;
                }
                task = std::move(state_->tasks.front());
                state_->tasks.pop_front();
            }
            runningHostTask = true;
            task();
            runningHostTask = false;
            ++ran;
        }
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::deque<platform::MainQueue::Task> tasks;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// One call of any completion: how it ended, and whether it ran as a task of the host's loop.
struct Call {
    std::optional<TarloError> error;  // none: a success
    std::string reason;
    bool onHostLoop = false;
};

/// The calls of every completion of a case, in the order they ran.
class Calls {
public:
    void note(std::optional<Error> error) {
        std::lock_guard lock(mutex_);
        calls_.push_back({error ? error->tarloError() : std::nullopt,
                          error ? error->reason() : std::string(), runningHostTask});
    }
    CompletionHandler handler() {
        return [this](Result<ResultDictionary> result) {
            note(result.ok() ? std::nullopt : std::optional<Error>(result.error()));
        };
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count() const { return calls().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

class CompletionExecutorTest : public test::RoundTripTest {
protected:
    void SetUp() override {
        test::RoundTripTest::SetUp();
        manager_->setCompletionExecutor(loop_.executor());
    }

    void TearDown() override {
        loop_.drain();
        test::RoundTripTest::TearDown();
    }

    /// Runs the main queue and the host's loop until `done` holds.
    bool settle(const std::function<bool()>& done) {
        return until([&] {
            loop_.drain();
            return done();
        });
    }

    detail::AuthManagerCore& core() { return AuthManagerInspector::core(*manager_); }

    HostLoop loop_;
};

/// Every call ran as a task of the host's loop.
void expectAllOnHostLoop(const Calls& calls) {
    for (const auto& call : calls.calls()) {
        EXPECT_TRUE(call.onHostLoop) << "a completion ran outside the host's loop";
    }
}

TEST_F(CompletionExecutorTest, EveryEndingReachesTheHostLoopOnly) {
    struct Row {
        const char* name;
        Decision decision;
        UserReturn userReturn;
        /// Starts the operation(s) under test, noting every call in `calls`.
        std::function<void(Calls&)> start;
        /// What ends it, once started (may be nothing: the emulators end it).
        std::function<void(Calls&)> end;
        /// The errors of the calls, in order (none: a success).
        std::vector<std::optional<TarloError>> expected;
    };
    auto logIn = [this](Calls& calls) { manager_->logIn(calls.handler()); };
    auto waitThenCancel = [this](Calls&) {
        ASSERT_TRUE(
            settle([&] { return core().currentState() == AuthManagerState::requestLogin; }));
        manager_->cancel();
    };
    const std::vector<Row> rows = {
        {"login approved",
         Decision::approve,
         UserReturn::throughRedirect,
         logIn,
         {},
         {std::nullopt}},
        {"login rejected in the wallet",
         Decision::reject,
         UserReturn::throughRedirect,
         logIn,
         {},
         {std::nullopt}},
        {"login cancelled in the wallet",
         Decision::cancel,
         UserReturn::throughRedirect,
         logIn,
         {},
         {TarloError::userCanceled}},
        {"flag form",
         Decision::approve,
         UserReturn::throughRedirect,
         [this](Calls& calls) {
             manager_->logIn([&calls](bool ok, const FlagValue& value) {
                 calls.note(ok ? std::nullopt : std::optional<Error>(std::get<Error>(value)));
             });
         },
         {},
         {std::nullopt}},
        {"signing approved",
         Decision::approve,
         UserReturn::throughRedirect,
         [this](Calls& calls) { manager_->sign("q", calls.handler()); },
         {},
         {std::nullopt}},
        {"cancelled by the host",
         Decision::none,
         UserReturn::never,
         logIn,
         waitThenCancel,
         {TarloError::userCanceled}},
        {"became active, then cancelled",
         Decision::none,
         UserReturn::byHand,
         logIn,
         [this](Calls& calls) {
             ASSERT_TRUE(settle([&] { return calls.count() == 1; }));
             manager_->cancel();
             EXPECT_EQ(calls.count(), 1U) << "the cancel's call ran inside cancel()";
         },
         {TarloError::userCanceled, TarloError::userCanceled}},
        {"deadline",
         Decision::none,
         UserReturn::never,
         [this](Calls& calls) {
             manager_->setDeadline(std::chrono::duration<double>(0.01));
             manager_->logIn(calls.handler());
             manager_->setDeadline(std::nullopt);
         },
         {},
         {TarloError::timedOut}},
        {"the host asks for the result",
         Decision::approve,
         UserReturn::never,
         logIn,
         [this](Calls& calls) {
             ASSERT_TRUE(
                 settle([&] { return core().currentState() == AuthManagerState::requestLogin; }));
             manager_->requestAuthResult(calls.handler());
         },
         {std::nullopt}},
        {"no token for the account",
         Decision::none,
         UserReturn::never,
         [this](Calls& calls) { manager_->requestUserInfo(calls.handler()); },
         {},
         {TarloError::illegalState}},
        {"an unusable sign item",
         Decision::none,
         UserReturn::never,
         [this](Calls& calls) {
             manager_->sign("0xa", {HashData::makeWithRawType(9, "x", nullptr)}, calls.handler());
         },
         {},
         {TarloError::badParameters}},
        {"nothing pending to resume",
         Decision::none,
         UserReturn::never,
         [this](Calls& calls) { manager_->resumePendingRoundTrip(calls.handler()); },
         {},
         {TarloError::illegalState}},
        {"restore and flush",
         Decision::none,
         UserReturn::never,
         [this](Calls& calls) {
             manager_->restoreSession(
                 std::make_shared<InMemoryTokenStore>(),
                 [&calls](TokenStoreResult<StoredSession> restored) {
                     calls.note(restored.ok()
                                    ? std::nullopt
                                    : std::optional<Error>(
                                          Error(TarloError::unknown, restored.error().message())));
                 });
             manager_->flushTokenStore(
                 [&calls](std::optional<TokenStoreError>) { calls.note(std::nullopt); });
         },
         {},
         {TarloError::unknown, std::nullopt}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        wallet_->setDecision(row.decision);
        wallet_->setUserReturn(row.userReturn);
        Calls calls;
        row.start(calls);
        // Nothing ran inside the call that started the operation.
        EXPECT_EQ(calls.count(), 0U);
        if (row.end) {
            row.end(calls);
            if (row.expected.size() == 1) {
                EXPECT_EQ(calls.count(), 0U) << "a completion ran inside the call that ended it";
            }
        }
        ASSERT_TRUE(settle([&] { return calls.count() >= row.expected.size(); }));
        flushSession();
        loop_.drain();
        const auto seen = calls.calls();
        ASSERT_EQ(seen.size(), row.expected.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].error, row.expected[i]) << "call " << i;
        }
        expectAllOnHostLoop(calls);
        manager_->cancel();
        loop_.drain();
    }
}

TEST_F(CompletionExecutorTest, OneShotFormsAreResolvedOnTheHostLoop) {
    wallet_->setDecision(Decision::approve);
    wallet_->setUserReturn(UserReturn::byHand);
    Calls interim;
    auto outcome = manager_->logInOnce(
        {.onUserCanceledWhileWaiting = [&](const Error& error) { interim.note(error); }});
    ASSERT_TRUE(settle([&] { return interim.count() == 1; }));
    expectAllOnHostLoop(interim);
    // The user comes back through the redirect: the answers arrive on the session's thread,
    // and the future waits for the host's loop.
    const auto redirect = platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x");
    ASSERT_TRUE(redirect);
    ASSERT_TRUE(manager_->application(nullptr, *redirect));
    ASSERT_TRUE(until([&] { return loop_.pending() > 0 && core().operationsUnderWay() == 0; }));
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    loop_.drain();
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(outcome.get().ok());

    // An early failure of a one-shot form waits for the loop too.
    auto refused = manager_->signOnce("0xa", std::vector<std::shared_ptr<HashData>>{nullptr});
    EXPECT_EQ(refused.wait_for(0s), std::future_status::timeout);
    loop_.drain();
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(refused.get().error(), TarloError::badParameters);
}

TEST_F(CompletionExecutorTest, TheMainQueueAsExecutorKeepsTheOrderAndCancelFromInsideACompletion) {
    // One executor for both: the main queue the fixture drains.
    manager_->setCompletionExecutor(
        [](platform::MainQueue::Task task) { platform::MainQueue::async(std::move(task)); });
    wallet_->setDecision(Decision::none);
    wallet_->setUserReturn(UserReturn::byHand);
    Calls calls;
    manager_->logIn([&](Result<ResultDictionary> result) {
        calls.handler()(result);
        if (calls.count() == 1) {
            manager_->cancel();  // from inside the completion, on the executor
            EXPECT_EQ(calls.count(), 1U) << "the cancel's call ran inside the completion";
        }
    });
    ASSERT_TRUE(until([&] { return calls.count() == 2; }));
    flushSession();
    const auto seen = calls.calls();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].reason, "the host became active before the wallet sent the user back");
    EXPECT_EQ(seen[1].reason, "cancelled by the host");
    EXPECT_EQ(core().currentState(), AuthManagerState::none);
}

TEST_F(CompletionExecutorTest, TasksOutliveADestroyedManager) {
    wallet_->setDecision(Decision::none);
    wallet_->setUserReturn(UserReturn::never);
    Calls calls;
    manager_->logIn(calls.handler());
    ASSERT_TRUE(settle([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    // A became-active event delivered on another thread only hands its call to the loop: the
    // manager can then be destroyed on the loop's thread without waiting for it.
    std::thread([] {
        platform::NotificationCenter::defaultCenter().post(
            platform::applicationDidBecomeActiveNotification);
    }).join();
    manager_->cancel();
    EXPECT_EQ(loop_.pending(), 2U);
    manager_.reset();
    loop_.drain();
    const auto seen = calls.calls();
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].reason, "the host became active before the wallet sent the user back");
    EXPECT_EQ(seen[1].reason, "cancelled by the host");
    expectAllOnHostLoop(calls);
    manager_ = std::make_unique<AuthManager>();  // for the fixture's tear-down
}

/// What an outcome form told the host: its progress and outcome kinds in order, and whether
/// each ran as a task of the host's loop.
class OutcomeCalls {
public:
    OutcomeOptions options() {
        return {
            .onProgress = [this](RoundTripProgress step) { note(std::string(toString(step))); }};
    }
    OutcomeHandler handler() {
        return [this](RoundTripOutcome outcome) { note(std::string(toString(outcome.kind()))); };
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool allOnHostLoop() const {
        std::lock_guard lock(mutex_);
        return allOnHostLoop_;
    }

private:
    void note(std::string what) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(what));
        allOnHostLoop_ = allOnHostLoop_ && runningHostTask;
    }
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    bool allOnHostLoop_ = true;
};

TEST_F(CompletionExecutorTest, OutcomeFormsTellProgressAndOutcomeOnTheHostLoopOnly) {
    wallet_->setDecision(Decision::approve);
    wallet_->setUserReturn(UserReturn::byHand);
    OutcomeCalls login;
    manager_->logInForOutcome(login.handler(), login.options());
    EXPECT_TRUE(login.seen().empty());
    ASSERT_TRUE(settle([&] { return login.seen().size() == 2; }));
    const auto redirect = platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x");
    ASSERT_TRUE(redirect);
    ASSERT_TRUE(manager_->application(nullptr, *redirect));
    ASSERT_TRUE(settle([&] { return login.seen().size() == 5; }));
    flushSession();
    loop_.drain();
    EXPECT_EQ(login.seen(),
              (std::vector<std::string>{"handedToWallet", "cameBackWithoutAnswer",
                                        "askingForResult", "exchangingCode", "loggedIn"}));
    EXPECT_TRUE(login.allOnHostLoop());

    // A refusal before anything is sent waits for the loop too, rather than re-entering the
    // caller.
    OutcomeCalls refused;
    manager_->signForOutcome("0xa", {HashData::makeWithRawType(9, "x", nullptr)},
                             refused.handler());
    EXPECT_TRUE(refused.seen().empty());
    loop_.drain();
    EXPECT_EQ(refused.seen(), std::vector<std::string>{"notStarted"});
    EXPECT_TRUE(refused.allOnHostLoop());

    // The outcome of a round trip whose manager is destroyed reaches the loop as well.
    wallet_->setUserReturn(UserReturn::never);
    OutcomeCalls orphan;
    manager_->logInForOutcome(orphan.handler(), orphan.options());
    ASSERT_TRUE(settle([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    manager_.reset();
    flushSession();
    EXPECT_EQ(orphan.seen(), std::vector<std::string>{"handedToWallet"});
    loop_.drain();
    EXPECT_EQ(orphan.seen(), (std::vector<std::string>{"handedToWallet", "cancelledByHost"}));
    EXPECT_TRUE(orphan.allOnHostLoop());
    manager_ = std::make_unique<AuthManager>();  // for the fixture's tear-down
}

TEST_F(CompletionExecutorTest, WithoutAnExecutorTheCompletionsRunAsBefore) {
    manager_->setCompletionExecutor(nullptr);
    EXPECT_FALSE(manager_->completionExecutor());
    Calls calls;
    manager_->requestUserInfo(calls.handler());
    ASSERT_EQ(calls.count(), 1U);  // at once, inside the call
    EXPECT_FALSE(calls.calls()[0].onHostLoop);
    EXPECT_EQ(loop_.pending(), 0U);
}

TEST_F(CompletionExecutorTest, TheStateGetterFollowsTheRoundTrip) {
    wallet_->setDecision(Decision::approve);
    wallet_->setUserReturn(UserReturn::never);
    EXPECT_EQ(manager_->state(), AuthManagerState::none);
    Calls calls;
    manager_->sign("q", calls.handler());
    EXPECT_EQ(manager_->state(), AuthManagerState::prepareSign);
    ASSERT_TRUE(settle([&] { return manager_->state() == AuthManagerState::requestSign; }));
    manager_->cancel();
    EXPECT_EQ(manager_->state(), AuthManagerState::none);
    loop_.drain();
    EXPECT_EQ(calls.count(), 1U);
}

}  // namespace
}  // namespace tarlo
