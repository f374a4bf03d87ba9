// A host stops, bounds and waits for round trips: cancel() in each state of a round trip, from
// inside a completion and from another thread while answers arrive; the deadline; the one-shot
// forms; and a round trip replaced by another one, whose requests in flight are cut.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "auth/auth_manager_core.h"
#include "support/round_trip_fixture.h"

namespace tarlo {
namespace {

using emulator::Decision;
using emulator::Endpoint;
using emulator::Fault;
using emulator::UserReturn;
using namespace std::chrono_literals;

std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class HostControlTest : public test::RoundTripTest {
protected:
    detail::AuthManagerCore& core() { return AuthManagerInspector::core(*manager_); }

    std::size_t requestsTo(const std::string& path) {
        std::size_t n = 0;
        for (const auto& request : service_.recordedRequests()) {
            n += request.path == path;
        }
        return n;
    }

    std::size_t observations() {
        return platform::NotificationCenter::defaultCenter().observationCount(
            &core(), platform::applicationDidBecomeActiveNotification);
    }

    /// The address the wallet opens to send the user back.
    platform::URL redirect() {
        auto url = platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x");
        EXPECT_TRUE(url);
        return *url;
    }

    /// Proves that nothing more reaches `calls`: the session, the main queue and the return
    /// events have nothing left for the operation. `legacyReturn` also tries the legacy open-URL
    /// entry point, which resumes any completion still stored (a cancelled or expired round
    /// trip's is not; a finished one's is, by design).
    void expectNothingMore(const test::Completions& calls, std::size_t expected,
                           bool legacyReturn = true) {
        EXPECT_TRUE(manager_->application(nullptr, redirect()));
        if (legacyReturn) {
            EXPECT_TRUE(manager_->application(nullptr, redirect(), std::nullopt, std::any()));
        }
        platform::NotificationCenter::defaultCenter().post(
            platform::applicationDidBecomeActiveNotification);
        flushSession();
        EXPECT_EQ(calls.count(), expected);
    }
};

TEST_F(HostControlTest, CancelInEachStateEndsTheRoundTripOnceAndCutsItsRequest) {
    struct Row {
        const char* name;
        std::optional<Endpoint> delayed;  // the endpoint whose answer is held back
        UserReturn userReturn;
        std::string reached;  // the path whose request shows the state was reached
    };
    const std::vector<Row> rows = {
        {"preparing", Endpoint::prepare, UserReturn::throughRedirect, "/api/v2/a2a/prepare"},
        {"waiting for the wallet", std::nullopt, UserReturn::never, "/api/v2/a2a/prepare"},
        {"asking for the result", Endpoint::result, UserReturn::throughRedirect,
         "/api/v2/a2a/result"},
        {"exchanging the code", Endpoint::token, UserReturn::throughRedirect,
         "/api/v2/oauth/token"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_.clearFaults();
        service_.clearRecords();
        if (row.delayed) {
            service_.setFault(*row.delayed, Fault{.delayMs = 30000});
        }
        wallet_->setUserReturn(row.userReturn);
        const auto hangUps = service_.hangUps();
        const auto links = wallet_->deepLinks().size();
        test::Completions login;
        manager_->logIn(login.handler());
        ASSERT_TRUE(until([&] {
            return requestsTo(row.reached) == 1 &&
                   (row.delayed || wallet_->deepLinks().size() > links);
        }));
        ASSERT_EQ(login.count(), 0U);

        manager_->cancel();
        // At once, on this thread, with userCanceled; the round trip is over.
        ASSERT_EQ(login.count(), 1U);
        EXPECT_EQ(login.at(0).thread, std::this_thread::get_id());
        const auto error = login.error(0);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, TarloError::userCanceled);
        EXPECT_EQ(error->reason(), "cancelled by the host");
        EXPECT_EQ(core().currentState(), AuthManagerState::none);
        EXPECT_FALSE(core().hasCompletion());
        EXPECT_EQ(observations(), 0U);
        EXPECT_EQ(core().operationsUnderWay(), 0U);
        manager_->cancel();  // twice: nothing
        EXPECT_EQ(login.count(), 1U);

        // The request held back at the service was cut: the service saw its client hang up.
        if (row.delayed) {
            EXPECT_TRUE(until([&] { return service_.hangUps() == hangUps + 1; }));
        }
        // A late redirect, became-active event or answer finds nothing to resume or call.
        service_.clearFaults();
        expectNothingMore(login, 1);
        EXPECT_FALSE(manager_->isLoginIn());
        EXPECT_EQ(core().currentState(), AuthManagerState::none);
    }
}

TEST_F(HostControlTest, CancelWithNothingUnderWayDoesNothing) {
    manager_->cancel();
    test::Completions login;
    manager_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    ASSERT_TRUE(login.at(0).result.ok());
    // The round trip has ended: its completion stays stored, as without cancel().
    manager_->cancel();
    EXPECT_TRUE(core().hasCompletion());
    EXPECT_EQ(login.count(), 1U);
    EXPECT_TRUE(manager_->isLoginIn());
}

TEST_F(HostControlTest, CancelFromInsideCompletions) {
    // A became-active completion cancels: its call returns first, then the cancel's own
    // userCanceled follows on the same thread, and nothing after.
    wallet_->setUserReturn(UserReturn::byHand);
    test::Completions calls;
    std::atomic<int> depth{0};
    std::atomic<int> overlapping{0};
    auto record = calls.handler();
    manager_->logIn([&, record](Result<ResultDictionary> result) {
        if (++depth > 1) {
            ++overlapping;
        }
        const bool first = calls.count() == 0;
        record(std::move(result));
        if (first) {
            manager_->cancel();
            EXPECT_EQ(calls.count(), 1U) << "the cancel's call waits for this one to return";
        }
        --depth;
    });
    ASSERT_TRUE(until([&] { return calls.count() == 2; }));
    EXPECT_EQ(overlapping.load(), 0);
    EXPECT_EQ(calls.error(0)->reason(),
              "the host became active before the wallet sent the user back");
    EXPECT_EQ(calls.error(1)->reason(), "cancelled by the host");
    EXPECT_EQ(calls.at(0).thread, calls.at(1).thread);
    expectNothingMore(calls, 2);

    // A completion with the final outcome cancels: nothing is under way any more.
    wallet_->setUserReturn(UserReturn::throughRedirect);
    test::Completions finished;
    auto recordFinished = finished.handler();
    manager_->logIn([&, recordFinished](Result<ResultDictionary> result) {
        recordFinished(std::move(result));
        manager_->cancel();
    });
    ASSERT_TRUE(until([&] { return finished.count() == 1; }));
    EXPECT_TRUE(finished.at(0).result.ok());
    expectNothingMore(finished, 1, false);
}

TEST_F(HostControlTest, CancelFromAnotherThreadWhileAnswersArrive) {
    // Round trips run to their end on the session's thread while another thread cancels: each
    // completion is called exactly once, with the token or userCanceled, and a token is kept
    // only by a login that was not cancelled. Two rounds reach each end for certain (a user who
    // never comes back; a cancel after the end); the others cancel at a random moment within
    // twice a whole login's length.
    service_.setAutoDecision(Decision::approve);
    const auto started = std::chrono::steady_clock::now();
    {
        test::Completions whole;
        manager_->logIn(whole.handler());
        ASSERT_TRUE(until([&] { return whole.count() == 1; }));
        ASSERT_TRUE(whole.at(0).result.ok());
    }
    const auto span =
        std::max<std::int64_t>(2 * std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count(),
                               1000);
    std::mt19937 random(7);
    enum class Round { userStaysAway, cancelAfterTheEnd, randomMoment };
    int cancelled = 0, succeeded = 0;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const Round kind = round == 0   ? Round::userStaysAway
                           : round == 1 ? Round::cancelAfterTheEnd
                                        : Round::randomMoment;
        wallet_->setUserReturn(kind == Round::userStaysAway ? UserReturn::never
                                                            : UserReturn::throughRedirect);
        manager_->logOut();
        AuthManager::shared().logOut();
        test::Completions login;
        const auto links = wallet_->deepLinks().size();
        manager_->logIn(login.handler());
        if (kind == Round::userStaysAway) {
            ASSERT_TRUE(until([&] { return wallet_->deepLinks().size() > links; }));
        } else if (kind == Round::cancelAfterTheEnd) {
            ASSERT_TRUE(until([&] { return login.count() >= 1; }));
        }
        const auto pause = kind == Round::randomMoment ? std::chrono::microseconds(random() % span)
                                                       : std::chrono::microseconds(0);
        std::thread canceller([&] {
            std::this_thread::sleep_for(pause);
            manager_->cancel();
        });
        ASSERT_TRUE(until([&] { return login.count() >= 1; }));
        canceller.join();
        flushSession();
        ASSERT_EQ(login.count(), 1U);
        const auto error = login.error(0);
        if (error) {
            EXPECT_EQ(*error, TarloError::userCanceled) << error->description();
            EXPECT_FALSE(manager_->isLoginIn());
            ++cancelled;
        } else {
            // The token handed over is the one kept.
            const auto call = login.at(0);
            const auto* token = std::get_if<TarloAuthToken>(resultValue(call.result.value()));
            ASSERT_NE(token, nullptr);
            EXPECT_EQ(manager_->authToken(), *token);
            ++succeeded;
        }
        EXPECT_EQ(core().operationsUnderWay(), 0U);
    }
    EXPECT_GE(cancelled, 1);
    EXPECT_GE(succeeded, 1);
}

TEST_F(HostControlTest, DeadlineEndsAWaitingRoundTripWithTimedOut) {
    wallet_->setUserReturn(UserReturn::never);
    manager_->setDeadline(std::chrono::duration<double>(0.3));
    EXPECT_EQ(manager_->deadline(), std::chrono::duration<double>(0.3));
    test::Completions signing;
    const auto started = std::chrono::steady_clock::now();
    manager_->sign("query", signing.handler());
    ASSERT_TRUE(signing.waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    const auto error = signing.error(0);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, TarloError::timedOut);
    EXPECT_EQ(error->code(), 8);
    EXPECT_NE(error->description().find("within the deadline of 0.3 s"), std::string::npos);
    EXPECT_EQ(core().currentState(), AuthManagerState::none);
    EXPECT_EQ(observations(), 0U);
    expectNothingMore(signing, 1);

    // A user who comes back in time: the deadline is over, and never fires later.
    wallet_->setUserReturn(UserReturn::throughRedirect);
    manager_->setDeadline(std::chrono::duration<double>(0.5));
    test::Completions login;
    manager_->logIn(login.handler());
    ASSERT_TRUE(until([&] { return login.count() == 1; }));
    ASSERT_TRUE(login.at(0).result.ok());
    // The user's return took the deadline away: no timer is left to fire later.
    EXPECT_EQ(detail::DeadlineTimer::shared().scheduled(), 0U);
    flushSession();
    EXPECT_EQ(login.count(), 1U);

    // Without a deadline (the default) a waiting round trip waits.
    manager_->setDeadline(std::nullopt);
    EXPECT_FALSE(manager_->deadline());
}

TEST_F(HostControlTest, DeadlineRunsOnTheTimerThread) {
    wallet_->setUserReturn(UserReturn::never);
    manager_->setDeadline(std::chrono::duration<double>(0.05));
    std::promise<std::string> where;
    manager_->logIn([&where](Result<ResultDictionary>) { where.set_value(threadName()); });
    auto name = where.get_future();
    ASSERT_EQ(name.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(name.get(), "tarlo-timer");
}

TEST_F(HostControlTest, OneShotThroughBecameActiveThenRedirect) {
    // The user comes back by hand first (the observer hears it), then through the redirect.
    wallet_->setUserReturn(UserReturn::byHand);
    std::atomic<int> observed{0};
    auto outcome = manager_->logInOnce({.onUserCanceledWhileWaiting = [&](const Error& error) {
        EXPECT_EQ(error, TarloError::userCanceled);
        ++observed;
    }});
    ASSERT_TRUE(until([&] { return observed.load() == 1; }));
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    // A second became-active event: heard again, the future still waits.
    platform::NotificationCenter::defaultCenter().post(
        platform::applicationDidBecomeActiveNotification);
    EXPECT_EQ(observed.load(), 2);
    EXPECT_TRUE(manager_->application(nullptr, redirect()));
    ASSERT_TRUE(until([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
    auto result = outcome.get();
    ASSERT_TRUE(result.ok()) << result.error().description();
    EXPECT_TRUE(std::holds_alternative<TarloAuthToken>(*resultValue(result.value())));
    EXPECT_TRUE(manager_->isLoginIn());

    // The account as a future too: resolved with what the result form gets. The account is
    // read with the shared manager's token, which holds none in this test.
    auto account = manager_->requestUserInfoOnce();
    ASSERT_EQ(account.wait_for(20s), std::future_status::ready);
    const auto read = account.get();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), TarloError::illegalState);
    EXPECT_NE(read.error().reason().find("no token is held"), std::string::npos)
        << read.error().description();
}

TEST_F(HostControlTest, OneShotEndsThroughCancelReplacementDeadlineAndEarlyFailures) {
    wallet_->setUserReturn(UserReturn::never);
    // Cancel.
    auto cancelled = manager_->logInOnce();
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    manager_->cancel();
    ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(cancelled.get().error(), TarloError::userCanceled);

    // Replaced by a newer round trip: resolved, where a result-form completion is dropped.
    auto replaced = manager_->signOnce("first");
    test::Completions dropped;
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestSign; }));
    manager_->sign("second", dropped.handler());
    ASSERT_EQ(replaced.wait_for(20s), std::future_status::ready);
    const auto replacedError = replaced.get().error();
    EXPECT_EQ(replacedError, TarloError::userCanceled);
    EXPECT_EQ(replacedError.reason(), "replaced by a newer round trip of the manager");
    manager_->logIn(test::Completions().handler());  // replaces "second": dropped, no call
    flushSession();
    EXPECT_EQ(dropped.count(), 0U);
    manager_->cancel();

    // With no deadline set, the registration's own lifetime bounds a one-shot round trip.
    service_.setExpiresIn(0.3);
    auto expired = manager_->logInOnce();
    ASSERT_EQ(expired.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(expired.get().error(), TarloError::timedOut);
    // ... unless the host gives one.
    auto bounded = manager_->logInOnce({.deadline = std::chrono::duration<double>(0.1)});
    ASSERT_EQ(bounded.wait_for(20s), std::future_status::ready);
    EXPECT_NE(bounded.get().error().description().find("deadline of 0.1 s"), std::string::npos);

    // A failure found before anything is sent resolves it at once.
    TarloApp::shared().setJwtSigningKey(std::nullopt);
    auto refused = manager_->signOnce("0xabc", {HashData::makeAuth("a")});
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(refused.get().error(), TarloError::illegalState);

    // A manager destroyed while its one-shot round trip waits: resolved, not broken.
    manager_->setDeadline(std::nullopt);
    service_.setExpiresIn(600);
    auto orphan = manager_->logInOnce();
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    manager_.reset();
    // The main queue may still hold the wallet's opening for it: the queue runs, as a host's does.
    ASSERT_TRUE(until([&] { return orphan.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(orphan.get().error(), TarloError::userCanceled);
}

TEST_F(HostControlTest, AReplacedRoundTripHasItsRequestCut) {
    // Logins against a service that never answers the prepare request: each new one cuts the
    // request of the one it replaces, so nothing piles up until the timeouts.
    service_.setFault(Endpoint::prepare, Fault{.delayMs = 60000});
    constexpr std::size_t kLogins = 20;
    std::vector<test::Completions> logins(kLogins);
    for (auto& login : logins) {
        const auto before = requestsTo("/api/v2/a2a/prepare");
        manager_->logIn(login.handler());
        ASSERT_TRUE(until([&] { return requestsTo("/api/v2/a2a/prepare") == before + 1; }));
        EXPECT_EQ(core().operationsUnderWay(), 1U);
    }
    EXPECT_TRUE(until([&] { return service_.hangUps() == kLogins - 1; }));
    manager_->cancel();
    EXPECT_TRUE(until([&] { return service_.hangUps() == kLogins; }));
    flushSession();
    for (std::size_t i = 0; i + 1 < kLogins; ++i) {
        EXPECT_EQ(logins[i].count(), 0U) << i;  // dropped without a call, as before
    }
    EXPECT_EQ(logins.back().count(), 1U);
}

}  // namespace
}  // namespace tarlo
