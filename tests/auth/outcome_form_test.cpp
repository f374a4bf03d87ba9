// The outcome forms: every ending of a login or a signing against the emulators gives exactly
// one outcome of the right kind and nothing after it, with the progress before it in order; and
// the table that turns the manager's records and errors into kinds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_manager_core.h"
#include "support/round_trip_fixture.h"
#include "tarlo/store/in_memory_token_store.h"

namespace tarlo {
namespace {

using emulator::Decision;
using emulator::Endpoint;
using emulator::Fault;
using emulator::UserReturn;
using namespace std::chrono_literals;

/// Everything an outcome form told the host, in order: "progress:<step>" and "outcome:<kind>".
class Told {
public:
    // Returns a handler that holds the shared state through its own copy of the shared_ptr, so it
    // stays valid even if called after this Told is gone. Each call appends an "outcome:<kind>"
    // event and the outcome itself under the mutex, then wakes any waiter on changed.
    OutcomeHandler onOutcome() {
        return [state = state_](RoundTripOutcome outcome) {
            std::lock_guard lock(state->mutex);
            state->events.push_back("outcome:" + std::string(toString(outcome.kind())));
            state->outcomes.push_back(std::move(outcome));
            state->changed.notify_all();
        };
    }
    // Appends only a "progress:<step>" event, never an outcome. This keeps outcomes() a count of
    // endings alone, while events() keeps both kinds in the order they arrived.
    ProgressHandler onProgress() {
        return [state = state_](RoundTripProgress step) {
            std::lock_guard lock(state->mutex);
            state->events.push_back("progress:" + std::string(toString(step)));
            state->changed.notify_all();
        };
    }
    // Only onProgress is set here. Tests change other fields, such as readAccount or deadline, on
    // the returned copy.
    OutcomeOptions options() { return OutcomeOptions{.onProgress = onProgress()}; }

    // Returns a copy taken under the lock, so callers compare a snapshot while callbacks may still
    // run on other threads.
    std::vector<std::string> events() const {
        std::lock_guard lock(state_->mutex);
        return state_->events;
    }
    std::size_t outcomes() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcomes.size();
    }
    // Returns the first outcome. at(0) throws std::out_of_range when none has come yet, so callers
    // wait for one first, for example through until or expectOneOutcomeAndNothingMore.
    RoundTripOutcome outcome() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcomes.at(0);
    }

private:
    // Shared by a Told and every handler it made. The mutex guards both vectors, and changed is
    // notified after every append.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> events;
        std::vector<RoundTripOutcome> outcomes;
    };
    // Each Told starts with fresh state. A copied Told shares it, because only the shared_ptr is
    // copied.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// An opener that cannot be started: the wallet cannot be opened at all.
class FailingOpener : public platform::Application {
public:
    // Claims the wallet can be opened, so the manager goes on to hand the round trip off.
    bool canOpenURL(const platform::URL&) override { return true; }
    void openURL(const platform::URL&) override {}
    // Reports that the launch failed, which is the only way this opener differs from a working
    // one.
    bool tryOpenURL(const platform::URL&) override { return false; }
};

// Builds on test::RoundTripTest, whose manager_, wallet_, service_, session_, until and
// flushSession these tests drive.
class OutcomeFormTest : public test::RoundTripTest {
protected:
    // Reaches the manager's internal state machine through AuthManagerInspector, so tests can wait
    // for currentState.
    detail::AuthManagerCore& core() { return AuthManagerInspector::core(*manager_); }

    // A return address as the wallet would send the user back: the manager's redirect URI with
    // request_id=x.
    platform::URL redirect() {
        auto url = platform::URL::make(AuthManager::makeRedirectURI() + "?request_id=x");
        EXPECT_TRUE(url);
        return *url;
    }

    /// Waits for the outcome, then proves that nothing more comes: every return event a host
    /// could still forward (the legacy one resumes any completion still stored), then one more
    /// exchange on the session and a drained main queue.
    void expectOneOutcomeAndNothingMore(const Told& told) {
        // Fails the test and stops the helper if no outcome comes within until's bound.
        ASSERT_TRUE(until([&] { return told.outcomes() >= 1; }));
        // Snapshot at the first outcome. Any event added later, progress or outcome, makes the
        // final comparison fail.
        const auto before = told.events();
        // Every path a host could use to report the user's return is tried after the ending: this
        // two-argument form, the legacy four-argument form, and the became-active notification.
        manager_->application(nullptr, redirect());
        manager_->application(nullptr, redirect(), std::nullopt, std::any());
        platform::NotificationCenter::defaultCenter().post(
            platform::applicationDidBecomeActiveNotification);
        // Each flush adds an exchange after any answer still under way and then drains the main
        // queue, so late completions get their chance to run before the counts are checked.
        flushSession();
        flushSession();
        // Exactly one outcome, and an unchanged event list, which rules out progress after the
        // outcome as well.
        EXPECT_EQ(told.outcomes(), 1U);
        EXPECT_EQ(told.events(), before);
    }
};

// Turns string literals into a vector<string>, so EXPECT_EQ can compare it with events() directly.
std::vector<std::string> steps(std::initializer_list<const char*> names) {
    return {names.begin(), names.end()};
}

TEST_F(OutcomeFormTest, ApprovedLoginIsLoggedInAfterItsSteps) {
    Told told;
    auto options = told.options();
    // readAccount adds a readingAccount step between exchangingCode and the outcome.
    options.readAccount = true;
    manager_->logInForOutcome(told.onOutcome(), options);
    expectOneOutcomeAndNothingMore(told);
    EXPECT_EQ(told.events(),
              steps({"progress:handedToWallet", "progress:askingForResult",
                     "progress:exchangingCode", "progress:readingAccount", "outcome:loggedIn"}));
    // Only the first outcome is read; expectOneOutcomeAndNothingMore has already proved there is
    // no second.
    const auto outcome = told.outcome();
    ASSERT_TRUE(outcome.token());
    ASSERT_TRUE(outcome.account()) << outcome.description();
    EXPECT_FALSE(outcome.error());
    EXPECT_TRUE(outcome.isLogin());
    EXPECT_TRUE(outcome.succeeded());
    // The account was read with the login's own token, not the shared manager's.
    EXPECT_EQ(manager_->currentUser()->address(), outcome.account()->address());
}

// A signing has no exchangingCode step: the wallet's record carries the signatures, and no code is
// exchanged for a token.
TEST_F(OutcomeFormTest, ApprovedSigningHandsOverTheSignaturesAsTexts) {
    Told told;
    manager_->signForOutcome("pay 5 to bob", told.onOutcome(), told.options());
    expectOneOutcomeAndNothingMore(told);
    EXPECT_EQ(told.events(), steps({"progress:handedToWallet", "progress:askingForResult",
                                    "outcome:signedByWallet"}));
    const auto outcome = told.outcome();
    ASSERT_EQ(outcome.signatures().size(), 1U);
    // rfind with position 0 is a prefix test, so each signature text must start with "0x".
    EXPECT_EQ(outcome.signatures()[0].rfind("0x", 0), 0U) << outcome.signatures()[0];
    ASSERT_TRUE(outcome.record());
    EXPECT_FALSE(outcome.isLogin());
}

/// One ending driven through the emulators, and what the host must be told.
struct EndingCase {
    const char* name;
    bool signing;
    Decision decision;
    UserReturn userReturn;
    // An endpoint and the Fault the service applies there. nullopt leaves the service answering
    // normally.
    std::optional<std::pair<Endpoint, Fault>> fault;
    // The expected kind. It also chooses the registration lifetime, which is 1 s for timedOut and
    // 600 s otherwise.
    OutcomeKind kind;
    // The progress events expected before the outcome. The test appends the "outcome:<kind>" line
    // itself.
    std::vector<std::string> progress;
};

// Makes gtest print only the case name instead of dumping the struct's bytes in failure messages.
void PrintTo(const EndingCase& row, std::ostream* out) {
    *out << row.name;
}

class OutcomeEndingTest : public OutcomeFormTest, public testing::WithParamInterface<EndingCase> {};

TEST_P(OutcomeEndingTest, GivesExactlyOneOutcomeOfItsKind) {
    const auto& row = GetParam();
    // The emulated wallet's decision and the way the user comes back are set before the round trip
    // starts, because the wallet acts as soon as it is opened.
    wallet_->setDecision(row.decision);
    wallet_->setUserReturn(row.userReturn);
    if (row.fault) {
        service_.setFault(row.fault->first, row.fault->second);
    }
    // An undecided round trip ends when its registration's lifetime is over: a short one there.
    service_.setExpiresIn(row.kind == OutcomeKind::timedOut ? 1.0 : 600.0);
    Told told;
    if (row.signing) {
        manager_->signForOutcome("pay 5 to bob", told.onOutcome(), told.options());
    } else {
        manager_->logInForOutcome(told.onOutcome(), told.options());
    }
    expectOneOutcomeAndNothingMore(told);
    // For example, RejectedLogin expects handedToWallet, askingForResult, then
    // "outcome:rejectedInWallet".
    auto expected = row.progress;
    expected.push_back("outcome:" + std::string(toString(row.kind)));
    EXPECT_EQ(told.events(), expected) << told.outcome().description();
    EXPECT_EQ(told.outcome().kind(), row.kind) << told.outcome().description();
    EXPECT_EQ(told.outcome().isLogin(), !row.signing);
    // An unsuccessful ending must carry something that explains it, either an error or the
    // wallet's record.
    if (!told.outcome().succeeded()) {
        EXPECT_TRUE(told.outcome().error() || told.outcome().record());
    }
}

// The common path: handed to the wallet, then asking the service for the result once the user is
// back.
const std::vector<std::string> kHandedThenAsked = {"progress:handedToWallet",
                                                   "progress:askingForResult"};

// PrepareFails has no progress at all, because the failure comes before the wallet is opened.
// BackByHandThenLifetimeEnds never reaches askingForResult, because the user's return carries no
// answer. ResultCutOff closes the body mid-way and is classed unreachable, not failed.
INSTANTIATE_TEST_SUITE_P(
    Endings, OutcomeEndingTest,
    testing::Values(
        EndingCase{"RejectedLogin", false, Decision::reject, UserReturn::throughRedirect,
                   std::nullopt, OutcomeKind::rejectedInWallet, kHandedThenAsked},
        EndingCase{"RejectedSigning", true, Decision::reject, UserReturn::throughRedirect,
                   std::nullopt, OutcomeKind::rejectedInWallet, kHandedThenAsked},
        EndingCase{"CancelledInWallet", false, Decision::cancel, UserReturn::throughRedirect,
                   std::nullopt, OutcomeKind::cancelledInWallet, kHandedThenAsked},
        EndingCase{"CancelledSigningInWallet", true, Decision::cancel, UserReturn::throughRedirect,
                   std::nullopt, OutcomeKind::cancelledInWallet, kHandedThenAsked},
        // Held in the wallet: the user's return finds it undecided, the round trip waits on
        // and ends when the registration's lifetime is over.
        EndingCase{"HeldUntilItsLifetimeEnds",
                   false,
                   Decision::leavePending,
                   UserReturn::throughRedirect,
                   std::nullopt,
                   OutcomeKind::timedOut,
                   {"progress:handedToWallet", "progress:askingForResult",
                    "progress:cameBackWithoutAnswer"}},
        EndingCase{"BackByHandThenLifetimeEnds",
                   false,
                   Decision::approve,
                   UserReturn::byHand,
                   std::nullopt,
                   OutcomeKind::timedOut,
                   {"progress:handedToWallet", "progress:cameBackWithoutAnswer"}},
        EndingCase{"PrepareFails",
                   false,
                   Decision::approve,
                   UserReturn::throughRedirect,
                   std::pair{Endpoint::prepare, Fault{.status = 500}},
                   OutcomeKind::failed,
                   {}},
        EndingCase{"ResultFails", true, Decision::approve, UserReturn::throughRedirect,
                   std::pair{Endpoint::result, Fault{.status = 503}}, OutcomeKind::failed,
                   kHandedThenAsked},
        EndingCase{
            "TokenRefused",
            false,
            Decision::approve,
            UserReturn::throughRedirect,
            std::pair{Endpoint::token, Fault{.status = 400}},
            OutcomeKind::failed,
            {"progress:handedToWallet", "progress:askingForResult", "progress:exchangingCode"}},
        EndingCase{"ResultCutOff", false, Decision::approve, UserReturn::throughRedirect,
                   std::pair{Endpoint::result, Fault{.closeMidBody = true}},
                   OutcomeKind::unreachable, kHandedThenAsked}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// Three endings run one after another on the same manager, each checked for a single outcome.
TEST_F(OutcomeFormTest, HostCancelDeadlineAndReplacementEndWithOneOutcome) {
    // The user never comes back, so only the host's cancel, the deadline or a replacement can end
    // these round trips.
    wallet_->setUserReturn(UserReturn::never);

    Told cancelled;
    manager_->logInForOutcome(cancelled.onOutcome(), cancelled.options());
    // Waits until the round trip has been handed off, so cancel ends a waiting round trip and not
    // one still preparing.
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    manager_->cancel();
    // No waiting here: cancel() delivers the outcome on the calling thread before it returns.
    EXPECT_EQ(cancelled.outcomes(), 1U);  // on the cancelling thread, before cancel() returns
    expectOneOutcomeAndNothingMore(cancelled);
    EXPECT_EQ(cancelled.events(), steps({"progress:handedToWallet", "outcome:cancelledByHost"}));

    Told bounded;
    auto options = bounded.options();
    // A 0.1 s deadline ends the round trip while it waits for the user, after handedToWallet and
    // before any askingForResult.
    options.deadline = std::chrono::duration<double>(0.1);
    manager_->logInForOutcome(bounded.onOutcome(), options);
    expectOneOutcomeAndNothingMore(bounded);
    EXPECT_EQ(bounded.events(), steps({"progress:handedToWallet", "outcome:timedOut"}));

    Told replaced;
    // Starting a second signing replaces this one and ends it with cancelledByHost on the spot.
    // The check at 448 therefore needs no wait.
    manager_->signForOutcome("first", replaced.onOutcome(), replaced.options());
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestSign; }));
    Told newer;
    manager_->signForOutcome("second", newer.onOutcome(), newer.options());
    EXPECT_EQ(replaced.outcomes(), 1U);
    EXPECT_EQ(replaced.outcome().kind(), OutcomeKind::cancelledByHost);
    // Waits again so the newer signing has been handed off before the host cancels it.
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestSign; }));
    manager_->cancel();
    expectOneOutcomeAndNothingMore(newer);
    // The newer round trip's ending added nothing to the replaced one's outcomes.
    EXPECT_EQ(replaced.outcomes(), 1U);
}

TEST_F(OutcomeFormTest, CancelFromInsideAProgressCallFollowsThatCall) {
    wallet_->setUserReturn(UserReturn::never);
    Told told;
    auto options = told.options();
    // The lambda captures record by value, as a copy of the handler sharing told's state, and
    // captures told and manager_ by reference.
    options.onProgress = [&, record = told.onProgress()](RoundTripProgress step) {
        record(step);
        // Cancelled from inside the call: the outcome waits for the call to return, then comes
        // on this thread, and the round trip goes no further (the wallet is not opened).
        manager_->cancel();
        // The outcome is held back while this progress call is still running.
        EXPECT_EQ(told.outcomes(), 0U);
    };
    manager_->logInForOutcome(told.onOutcome(), options);
    expectOneOutcomeAndNothingMore(told);
    EXPECT_EQ(told.events(), steps({"progress:handedToWallet", "outcome:cancelledByHost"}));
    // The cancel came during the handedToWallet progress call, and no deep link reached the
    // wallet.
    EXPECT_TRUE(wallet_->deepLinks().empty());
    EXPECT_EQ(core().currentState(), AuthManagerState::none);
}

TEST_F(OutcomeFormTest, ComingBackByHandThenThroughTheRedirectIsProgressThenTheOutcome) {
    wallet_->setUserReturn(UserReturn::byHand);
    Told told;
    manager_->logInForOutcome(told.onOutcome(), told.options());
    // Two events so far: handedToWallet, then cameBackWithoutAnswer from the wallet's own by-hand
    // return.
    ASSERT_TRUE(until([&] { return told.events().size() == 2; }));
    // The host's became-active post is a second return without an answer, and it gives a second
    // cameBackWithoutAnswer.
    platform::NotificationCenter::defaultCenter().post(
        platform::applicationDidBecomeActiveNotification);
    // The redirect is accepted (true) and drives askingForResult, exchangingCode and the loggedIn
    // outcome.
    EXPECT_TRUE(manager_->application(nullptr, redirect()));
    expectOneOutcomeAndNothingMore(told);
    EXPECT_EQ(told.events(), steps({"progress:handedToWallet", "progress:cameBackWithoutAnswer",
                                    "progress:cameBackWithoutAnswer", "progress:askingForResult",
                                    "progress:exchangingCode", "outcome:loggedIn"}));
}

TEST_F(OutcomeFormTest, TheHostAskingForTheResultItselfEndsTheRoundTripWithThatResult) {
    wallet_->setUserReturn(UserReturn::never);
    Told told;
    manager_->signForOutcome("pay 5 to bob", told.onOutcome(), told.options());
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestSign; }));
    test::Completions own;
    // The host's own request for the result ends the waiting round trip. Its outcome then carries
    // the same result that this completion gets.
    manager_->requestAuthResult(own.handler());
    expectOneOutcomeAndNothingMore(told);
    EXPECT_EQ(told.outcome().kind(), OutcomeKind::signedByWallet);
    EXPECT_EQ(told.events(), steps({"progress:handedToWallet", "progress:askingForResult",
                                    "outcome:signedByWallet"}));
    EXPECT_EQ(own.count(), 1U);
}

// With the service stopped, the registration itself fails, so no progress precedes the outcome.
TEST_F(OutcomeFormTest, UnreachableServiceIsUnreachable) {
    service_.stop();
    Told told;
    manager_->logInForOutcome(told.onOutcome(), told.options());
    ASSERT_TRUE(until([&] { return told.outcomes() >= 1; }));
    EXPECT_EQ(told.outcome().kind(), OutcomeKind::unreachable) << told.outcome().description();
    EXPECT_EQ(told.events(), steps({"outcome:unreachable"}));
    // A legacy return after the ending must not produce a second outcome.
    manager_->application(nullptr, redirect(), std::nullopt, std::any());
    EXPECT_EQ(told.outcomes(), 1U);
}

TEST_F(OutcomeFormTest, RefusedBeforeAnythingIsSentOnTheCallingThread) {
    // With no JWT signing key configured, the signing is refused before anything is sent.
    TarloApp::shared().setJwtSigningKey(std::nullopt);
    Told told;
    manager_->signForOutcome("0xabc", {HashData::makeAuth("a")}, told.onOutcome(), told.options());
    // Counted at once with no wait: the refusal is reported on the calling thread.
    ASSERT_EQ(told.outcomes(), 1U);
    EXPECT_EQ(told.outcome().kind(), OutcomeKind::notStarted);
    EXPECT_EQ(told.outcome().error(), TarloError::illegalState);
}

TEST_F(OutcomeFormTest, AWalletThatCannotBeOpenedEndsOnceWithAFailure) {
    // The failing opener is installed before the login, so the manager finds the launch failing
    // after it has reported handedToWallet.
    platform::Application::setShared(std::make_shared<FailingOpener>());
    Told told;
    manager_->logInForOutcome(told.onOutcome(), told.options());
    expectOneOutcomeAndNothingMore(told);
    EXPECT_FALSE(told.outcome().succeeded());
    EXPECT_EQ(told.events().front(), "progress:handedToWallet");
}

TEST_F(OutcomeFormTest, AManagerDestroyedWhileWaitingResolvesTheFutureAsCancelledByTheHost) {
    wallet_->setUserReturn(UserReturn::never);
    auto outcome = manager_->logInOutcome();
    ASSERT_TRUE(until([&] { return core().currentState() == AuthManagerState::requestLogin; }));
    // Destroying the manager while it waits for the user must still resolve the future, and the
    // outcome keeps isLogin.
    manager_.reset();
    ASSERT_TRUE(until([&] { return outcome.wait_for(0s) == std::future_status::ready; }));
    const auto ended = outcome.get();
    EXPECT_EQ(ended.kind(), OutcomeKind::cancelledByHost);
    EXPECT_TRUE(ended.isLogin());
}

TEST_F(OutcomeFormTest, ResumeEndsWithTheOutcomeOfTheKindItResumed) {
    // The journal in a folder of the test's own.
    char pattern[] = "/tmp/tarlo-outcome-XXXXXX";
    // mkdtemp creates a fresh folder. XDG_STATE_HOME is pointed there, so the journal starts empty
    // and the user's own state is left alone.
    const std::filesystem::path root = ::mkdtemp(pattern);
    // The previous value is kept, including whether it was set at all, so it can be restored
    // exactly at the end.
    const char* previous = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> old =
        previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_STATE_HOME", root.c_str(), 1);

    Told nothing;
    // With nothing in the journal, resume ends at once, on the calling thread, with notStarted.
    manager_->resumeForOutcome(nothing.onOutcome(), nothing.options());
    ASSERT_EQ(nothing.outcomes(), 1U);  // on the calling thread
    EXPECT_EQ(nothing.outcome().kind(), OutcomeKind::notStarted);

    // A signing handed to the wallet by a host that was then closed; the wallet approved it.
    wallet_->setUserReturn(UserReturn::never);
    {
        // A separate manager with the journal turned on, sharing the fixture's session. Leaving
        // the scope destroys it, as a closed host would be.
        AuthManager closed;
        closed.setURLSession(session_);
        closed.setPendingJournal(true);
        // The completion's results are never read, because the host closes before any arrive.
        closed.sign("pay 5 to bob", test::Completions().handler());
        // Waits for the deep link, so the journal entry exists before the manager is destroyed.
        ASSERT_TRUE(until([&] { return wallet_->deepLinks().size() == 1; }));
    }
    Told told;
    // Resume picks up the journal entry. It starts at askingForResult, because the wallet was
    // already opened by the closed manager.
    manager_->resumeForOutcome(told.onOutcome(), told.options());
    expectOneOutcomeAndNothingMore(told);
    EXPECT_EQ(told.events(), steps({"progress:askingForResult", "outcome:signedByWallet"}));
    EXPECT_FALSE(told.outcome().isLogin());

    if (old) {
        ::setenv("XDG_STATE_HOME", old->c_str(), 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
    std::filesystem::remove_all(root);
}

TEST_F(OutcomeFormTest, FutureFormsReportTheSameOutcome) {
    // The future form delivers the same kinds as the callback form. The default wallet decision
    // here gives loggedIn.
    auto login = manager_->logInOutcome();
    ASSERT_TRUE(until([&] { return login.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(login.get().kind(), OutcomeKind::loggedIn);
    // The login was kept in the manager's store: restoring it finds it.
    auto restored = manager_->restoreOutcome();
    ASSERT_EQ(restored.wait_for(20s), std::future_status::ready);
    const auto again = restored.get();
    EXPECT_EQ(again.kind(), OutcomeKind::restored) << again.description();
    EXPECT_TRUE(again.token());
    // After logOut the store holds nothing, so restoring gives noSavedLogin.
    manager_->logOut();
    auto none = manager_->restoreOutcome();
    ASSERT_EQ(none.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(none.get().kind(), OutcomeKind::noSavedLogin);

    wallet_->setDecision(Decision::reject);
    auto signing = manager_->signOutcome("pay 5 to bob");
    ASSERT_TRUE(until([&] { return signing.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(signing.get().kind(), OutcomeKind::rejectedInWallet);
}

// The table: what the manager's completions hand over, and the kind it is.

APIError httpError(int status) {
    // An HTTP error with only a status and no body.
    return APIError::httpError(status, nullptr, std::nullopt);
}

// Builds a wallet result record with request_id r1, the given status and an optional result text.
// The decode is assumed to succeed.
AuthResultReponse record(const char* status, const char* result = nullptr) {
    nlohmann::json json{{"request_id", "r1"}, {"status", status}};
    if (result != nullptr) {
        json["result"] = result;
    }
    return *AuthResultReponse::decode(json);
}

// Wraps a value under the "result" key as a successful result, the shape the manager's completions
// hand over.
Result<ResultDictionary> holding(AuthResultValue value) {
    return ResultDictionary{{"result", std::move(value)}};
}

struct TableRow {
    const char* name;
    bool login;
    // Either a successful dictionary or an error.
    Result<ResultDictionary> given;
    OutcomeKind kind;
};

void PrintTo(const TableRow& row, std::ostream* out) {
    *out << row.name;
}

class OutcomeTableTest : public testing::TestWithParam<TableRow> {};

TEST_P(OutcomeTableTest, KindComesFromTheRecordsAndCodes) {
    const auto& row = GetParam();
    // ofLogIn and ofSigning read the same input, but a login expects a token and a signing expects
    // signatures, so the same record can map to different kinds.
    const auto outcome =
        row.login ? RoundTripOutcome::ofLogIn(row.given) : RoundTripOutcome::ofSigning(row.given);
    EXPECT_EQ(outcome.kind(), row.kind) << outcome.description();
    EXPECT_EQ(outcome.isLogin(), row.login);
    // On an error, the outcome keeps that error with the same description.
    if (!row.given.ok()) {
        ASSERT_TRUE(outcome.error());
        EXPECT_EQ(outcome.error()->description(), row.given.error().description());
    }
}

const TarloAuthToken kToken("access", "refresh", 3600, "bearer");

// Examples: "confirm" with a result gives failed for a login, which needs a token, but
// signedByWallet for a signing whose result is a JSON array of texts. A JSON object or a missing
// result gives failed. "pending" and "prepare" give undecided. userCanceled counts as
// cancelledInWallet only when it is caused by an HTTP 404 error. A 404 mentioned only in the text,
// or a 500 cause, gives cancelledByHost.
INSTANTIATE_TEST_SUITE_P(
    Table, OutcomeTableTest,
    testing::Values(
        TableRow{"Token", true, holding(kToken), OutcomeKind::loggedIn},
        TableRow{"LoginRejected", true, holding(record("unknown")), OutcomeKind::rejectedInWallet},
        TableRow{"LoginPending", true, holding(record("pending")), OutcomeKind::undecided},
        TableRow{"LoginPrepare", true, holding(record("prepare")), OutcomeKind::undecided},
        TableRow{"LoginConfirmedWithoutToken", true, holding(record("confirm", "code")),
                 OutcomeKind::failed},
        TableRow{"Signed", false, holding(record("confirm", R"(["0x1","0x2"])")),
                 OutcomeKind::signedByWallet},
        TableRow{"SignedWithAnObject", false, holding(record("confirm", R"({"a":1})")),
                 OutcomeKind::failed},
        TableRow{"SignedWithNoResult", false, holding(record("confirm")), OutcomeKind::failed},
        TableRow{"SigningRejected", false, holding(record("unknown")),
                 OutcomeKind::rejectedInWallet},
        TableRow{"NoRecord", false, Result<ResultDictionary>(ResultDictionary{}),
                 OutcomeKind::failed},
        // The same code, userCanceled, ends a round trip in two ways, told apart by the cause.
        TableRow{"WalletCancel404", true, Error(TarloError::userCanceled, Error(httpError(404))),
                 OutcomeKind::cancelledInWallet},
        TableRow{"HostCancel", true, Error(TarloError::userCanceled, "cancelled by the host"),
                 OutcomeKind::cancelledByHost},
        TableRow{"CancelNamedLikeTheWallet", false,
                 Error(TarloError::userCanceled, "the user cancelled in the wallet (404)"),
                 OutcomeKind::cancelledByHost},
        TableRow{"UserCanceledAfter500", false,
                 Error(TarloError::userCanceled, Error(httpError(500))),
                 OutcomeKind::cancelledByHost},
        TableRow{"TimedOut", true, Error(TarloError::timedOut), OutcomeKind::timedOut},
        TableRow{"NeedInstallWallet", true, Error(TarloError::needInstallWallet),
                 OutcomeKind::walletUnavailable},
        TableRow{"NotSupportWallet", false, Error(TarloError::notSupportWallet),
                 OutcomeKind::walletUnavailable},
        TableRow{"NetworkError", true,
                 Error(TarloError::networkError,
                       Error(APIError::transportError(platform::TransportError{7, "refused"}))),
                 OutcomeKind::unreachable},
        TableRow{"TransportErrorItself", true,
                 APIError::transportError(platform::TransportError{28, "timeout"}),
                 OutcomeKind::unreachable},
        TableRow{"ExchangeRefused", true, httpError(400), OutcomeKind::failed},
        TableRow{"ParseError", false, APIError::parseError(Data{}), OutcomeKind::failed},
        TableRow{"Unknown500", false, Error(TarloError::unknown, Error(httpError(500))),
                 OutcomeKind::failed},
        TableRow{"None", false, Error(TarloError::none), OutcomeKind::failed},
        TableRow{"IllegalState", true, Error(TarloError::illegalState), OutcomeKind::notStarted},
        TableRow{"BadParameters", false, Error(TarloError::badParameters),
                 OutcomeKind::notStarted}),
    [](const testing::TestParamInfo<TableRow>& info) { return std::string(info.param.name); });

TEST(OutcomeRestoreTable, EachStoreEndingHasItsKind) {
    // A stored session stamped now counts as restored.
    const StoredSession session(kToken, StoredSession::Clock::now());
    EXPECT_EQ(RoundTripOutcome::ofRestore(session).kind(), OutcomeKind::restored);
    // superseded maps to cancelledByHost and notConfigured maps to notStarted. All other store
    // failures besides notFound and expired map to storeFailed.
    const std::pair<TokenStoreErrorCode, OutcomeKind> rows[] = {
        {TokenStoreErrorCode::notFound, OutcomeKind::noSavedLogin},
        {TokenStoreErrorCode::expired, OutcomeKind::savedLoginExpired},
        {TokenStoreErrorCode::unavailable, OutcomeKind::storeFailed},
        {TokenStoreErrorCode::locked, OutcomeKind::storeFailed},
        {TokenStoreErrorCode::corrupt, OutcomeKind::storeFailed},
        {TokenStoreErrorCode::insecure, OutcomeKind::storeFailed},
        {TokenStoreErrorCode::failed, OutcomeKind::storeFailed},
        {TokenStoreErrorCode::notConfigured, OutcomeKind::notStarted},
        {TokenStoreErrorCode::superseded, OutcomeKind::cancelledByHost},
    };
    for (const auto& [code, kind] : rows) {
        const auto outcome = RoundTripOutcome::ofRestore(TokenStoreError(code, "why"));
        EXPECT_EQ(outcome.kind(), kind) << toString(code);
        // The store error is kept in the outcome along with its own code, not only the kind.
        ASSERT_TRUE(outcome.storeError());
        EXPECT_EQ(outcome.storeError()->code(), code);
    }
}

}  // namespace
}  // namespace tarlo
