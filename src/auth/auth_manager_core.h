// The state and flows of an AuthManager. The core is shared with the answers under way, so a
// manager dropped by its owner still handles them safely.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_collaborators.h"
#include "auth/completion_router.h"
#include "auth/deadline_timer.h"
#include "auth/pending_journal.h"
#include "auth/session_persistence.h"
#include "auth/wallet_opener.h"
#include "tarlo/api/app2app_auth_type.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/auth/auth_manager.h"

namespace tarlo::detail {

/// How a round trip started by logIn or sign behaves beyond the defaults.
struct RoundTripOptions {
    /// Receives the userCanceled of a became-active event (the round trip keeps waiting) in
    /// place of the completion; set by the one-shot forms, whose completion then runs once.
    std::function<void(const Error&)> interimObserver;
    /// Whether a round trip ended by another operation still calls its completion: replaced by
    /// a newer round trip or its waiting ended by an account request (userCanceled), its result
    /// asked for by the host (that outcome). By default such a completion is dropped without a
    /// call; a one-shot form must be resolved.
    bool endsWhenReplaced = false;
    /// How long the round trip may wait for the user's return, from the hand-off; absent: the
    /// manager's deadline, if any.
    std::optional<std::chrono::duration<double>> deadline;
    /// Without any deadline, use the registration's lifetime (the prepare answer's expires_in).
    bool deadlineFromExpiresIn = false;
    /// Told each step that is not an ending (the outcome forms). It takes the place of the
    /// completion's and the interim observer's calls for a return without an answer, and runs as
    /// those do: never at the same time as the end's call, nor after it.
    std::function<void(RoundTripProgress)> progress;
};

/// What an end does to the manager's round trip: its state, its stored completion and its
/// became-active registration.
enum class RoundTripEnd {
    /// Nothing: the operation is not, or no longer, what those fields describe (a replaced round
    /// trip, a result step stopped before sending, the answer of a code exchange or of an account
    /// request, whose start left the waiting already).
    untouched,
    /// A failure before the hand-off: the stored completion goes when it is the operation's; the
    /// state stays at the prepare state the failure found, and no observer was added.
    failedBeforeHandOff,
    /// The waiting is over (a result handled; a code exchange or an account request starting):
    /// the state returns to none and the observer is removed, whichever round trip is current
    /// (but a round trip replaced by a newer one while it asked for its result leaves the newer
    /// one's alone); the stored completion stays (the legacy open-URL entry point may resume it
    /// again).
    leftWaiting,
    /// The round trip itself ends (cancelled by the host, past its deadline, the opener failed):
    /// while it is still the manager's round trip, the state returns to none, its stored
    /// completion goes and the observer is removed.
    closed,
};

/// How AuthManagerCore::finish ends an operation.
struct OperationEnding {
    /// Call the completion with the outcome (a replaced round trip is, by default, ended
    /// without a call).
    bool call = true;
    /// Cut the operation's requests still in flight.
    bool cutRequests = false;
    /// What the end does to the manager's round trip.
    RoundTripEnd roundTrip = RoundTripEnd::untouched;
    /// The wallet service's answer settled the round trip (a final status, a token, a refusal):
    /// its journal entry goes. Any other end (the host's cancel, a deadline, a failure that may
    /// pass, a status that is not final) keeps the entry for a later resume.
    bool settled = false;
};

class AuthManagerCore : public std::enable_shared_from_this<AuthManagerCore> {
public:
    /// A core working with `collaborators` only (it reaches for no shared instance of its own).
    /// Made with std::make_shared: its answers hold it.
    explicit AuthManagerCore(AuthCollaborators collaborators);

    std::optional<TarloUser> currentUser() const;
    std::optional<TarloAuthToken> authToken() const;
    std::optional<std::string> requestId() const;
    AuthManagerState currentState() const;
    bool hasCompletion() const;

    void logOut();

    /// The session of every REST call (the collaborators' default unless the host gave one).
    void setURLSession(std::shared_ptr<platform::URLSession> session);
    std::shared_ptr<platform::URLSession> urlSession() const;

    void logIn(CompletionHandler completion, RoundTripOptions options = {});
    void sign(std::string query, CompletionHandler completion, RoundTripOptions options = {});
    void requestAuthResult(CompletionHandler completion);
    void requestUserInfo(CompletionHandler completion);
    /// The account request with `token` rather than the shared manager's (the outcome forms
    /// read the account with the token their login just received).
    void requestUserInfo(CompletionHandler completion, TarloAuthToken token);

    /// Ends every operation under way (see AuthManager::cancel).
    void cancel();
    /// The deadline of the round trips started from now on (see AuthManager::setDeadline).
    void setDeadline(std::optional<std::chrono::duration<double>> deadline);
    std::optional<std::chrono::duration<double>> deadline() const;
    /// How many operations are under way (round trips, result and account requests).
    std::size_t operationsUnderWay() const;

    /// Whether round trips handed to the wallet from now on are kept in the journal of pending
    /// round trips (see AuthManager::setPendingJournal).
    void setPendingJournal(bool enabled);
    bool pendingJournal() const;
    /// Finishes the round trip kept in the journal (see AuthManager::resumePendingRoundTrip).
    /// `completionFor` gives, once, the completion for the kind of round trip resumed (a login
    /// when the failure comes before the kind is known).
    void resumePendingRoundTrip(std::function<CompletionHandler(App2AppAuthType)> completionFor,
                                RoundTripOptions options = {});

    /// The open-URL test and resumption shared by the entry points.
    bool openURL(const platform::URL& url, bool onlyWhileWaiting);
    void becameActive();

    /// The owning manager is going away: ends the became-active registration for good. Waits
    /// for the became-active callbacks running on other threads (one running on this thread,
    /// which releases from inside it, is not waited for), so none calls a completion after it.
    void release();

    /// The redirect URI of `app`'s client id and `bundle`'s identifier (see
    /// AuthManager::makeRedirectURI); `bundle` may be null.
    static std::string redirectURI(const TarloApp& app, const platform::Bundle* bundle);
    /// The address the wallet sends the user back to, or no value when none can be made (no
    /// client id; a first piece of the client id that cannot be part of a URL scheme).
    std::optional<platform::URL> redirectAddress() const;
    /// Why redirectAddress() gives no address, naming the setting at fault: no client id, the
    /// client id's first piece (the scheme) or the bundle identifier (the host).
    std::string redirectAddressFault() const;

    /// The token store (see AuthManager::setTokenStore and the operations after it).
    void setTokenStore(std::shared_ptr<TokenStore> store) {
        persistence_->setStore(std::move(store));
    }
    std::shared_ptr<TokenStore> tokenStore() const { return persistence_->store(); }
    void restoreSession(RestoreCompletion completion);
    void flushTokenStore(TokenStoreFlushCompletion completion) {
        persistence_->flush(routed(std::move(completion)));
    }

    /// Where the completions of this manager run (see AuthManager::setCompletionExecutor).
    void setCompletionExecutor(platform::MainQueue::Executor executor) {
        router_->setExecutor(std::move(executor));
    }
    platform::MainQueue::Executor completionExecutor() const { return router_->executor(); }
    /// `completion` as the host is to receive it: through the completion executor when one is
    /// set. Every callable of the host that the manager calls is wrapped once, where the
    /// operation receives it, so that its calls reach the executor in the order they are made.
    template <class... Args>
    std::function<void(Args...)> routed(std::function<void(Args...)> completion) const {
        return detail::routed(router_, std::move(completion));
    }

private:
    using SharedCompletion = std::shared_ptr<const CompletionHandler>;

    /// One operation under way whose completion the host waits for: a round trip (logIn,
    /// sign), or a result or account request. Shared with its answers; it ends exactly once
    /// (finish), after which its answers are dropped and its completion is not called again.
    struct Operation {
        /// How far a round trip has come. A newer round trip cuts one that prepares or waits;
        /// one that asks for its result or exchanges its code goes on to its end.
        enum class Phase { preparing, waiting, result };

        SharedCompletion completion;
        RoundTripOptions options;
        /// A round trip (logIn, sign, a resumed one), not a result or account request of the
        /// host's own; its kind.
        bool roundTrip = false;
        /// The host's own result request that took a waiting round trip over: an undecided
        /// answer is its outcome, as for any result request of the host's.
        bool hostAsked = false;
        App2AppAuthType type = App2AppAuthType::auth;
        // Guarded by the core's mutex_.
        bool ended = false;
        Phase phase = Phase::preparing;
        /// Whether its result step is a login's, when a newer round trip has taken the state
        /// over; the state tells otherwise.
        std::optional<bool> loginResult;
        /// Calls of the completion (or the interim observer) with a became-active
        /// userCanceled running now; the end waits for them (heldEnd) and follows on their
        /// thread, so the completion is never called twice at once nor after its end.
        unsigned interimCalls = 0;
        std::optional<Result<ResultDictionary>> heldEnd;
        /// The requests sent for it, cut when it ends before their answers.
        std::vector<std::shared_ptr<platform::URLSessionDataTask>> tasks;
        std::optional<DeadlineTimer::Id> timer;
        /// When the wait for the user's return ends, and the deadline's length for the reason.
        std::optional<DeadlineTimer::Clock::time_point> deadlineAt;
        double deadlineSeconds = 0;
        /// The journal holding the round trip, under its lock, when it is kept in one.
        std::shared_ptr<PendingJournal> journal;
    };
    using OperationPtr = std::shared_ptr<Operation>;

    /// What is left of an operation's end once it is marked ended: done without the lock.
    struct EndWork {
        OperationPtr operation;
        std::vector<std::shared_ptr<platform::URLSessionDataTask>> tasks;
        std::optional<DeadlineTimer::Id> timer;
        std::shared_ptr<PendingJournal> journal;
        bool removeEntry = false;
        bool cutRequests = false;
        /// The outcome to hand to the completion now; none when it is not called, or when a
        /// became-active call running now delivers it.
        std::optional<Result<ResultDictionary>> call;
    };

    OperationPtr beginOperation(SharedCompletion completion, RoundTripOptions options = {});
    /// Ends the operation with `outcome` unless it has ended already (false then). `update`
    /// runs under the lock in the same step, so what it stores and the end are one event.
    /// `afterUpdate` runs after it without the lock and before the completion is called (the
    /// token store's write is queued there, ahead of anything the completion does).
    bool finish(const OperationPtr& operation, Result<ResultDictionary> outcome,
                OperationEnding ending = {}, const std::function<void()>& update = {},
                const std::function<void()>& afterUpdate = {});
    /// Marks the operation ended (with mutex_ held) and takes what its end still has to do; no
    /// value when it had ended already.
    std::optional<EndWork> endLocked(const OperationPtr& operation,
                                     Result<ResultDictionary> outcome,
                                     const OperationEnding& ending);
    /// The rest of an end, without the lock: the deadline, the journal, the requests, the call.
    void completeEnd(EndWork work);
    /// Schedules the round trip's deadline at its time, if it has one. Holds mutex_.
    void scheduleDeadlineLocked(const OperationPtr& operation);
    /// A result that is not final came back for the round trip resumed by a return: it waits
    /// again for the user's return, unless the manager has moved on (then it ends with `record`).
    void waitAgain(const OperationPtr& operation, const AuthResultReponse& record);
    /// Calls the operation's completion with an outcome that does not end it (a became-active
    /// error, a result the wallet has not decided yet), unless it has ended; a one-shot form's
    /// interim observer hears of the errors instead.
    void interim(const OperationPtr& operation, Result<ResultDictionary> outcome);
    /// Tells the operation's progress callback of `step`, if it has one and has not ended; as
    /// interim() does, so that an end coming meanwhile follows the call.
    void reportProgress(const OperationPtr& operation, RoundTripProgress step);
    /// Counts an interim call in, unless the operation has ended (false then).
    bool enterInterim(const OperationPtr& operation);
    /// Counts an interim call out, and delivers an end held back meanwhile.
    void leaveInterim(const OperationPtr& operation);
    /// Keeps a request of the operation so that its end can cut it; cuts it at once when the
    /// operation has ended already.
    void track(const OperationPtr& operation, std::shared_ptr<platform::URLSessionDataTask> task);
    /// The round trip's deadline passed.
    void expire(const std::weak_ptr<Operation>& operation, double seconds);

    /// Starts a round trip: stores the completion, sets the prepare state and sends the prepare
    /// request. `query` is present for a signing.
    void startRoundTrip(App2AppAuthType type, std::string clientId,
                        std::optional<std::string> query, CompletionHandler completion,
                        RoundTripOptions options);
    void handOffToWallet(const OperationPtr& operation, App2AppAuthType type, std::string requestId,
                         double expiresIn, std::string redirectURI,
                         std::optional<std::string> query);
    /// Whether `operation` is the manager's round trip and waits for the user's return.
    bool stillWaiting(const OperationPtr& operation) const;
    /// The wallet could not be opened for the round trip: unless it has ended or gone on to its
    /// result, it ends (nobody would ever come back to it): with TarloError unknown when the
    /// opener could not be started, with needInstallWallet when neither the deep link nor the
    /// install page could be opened (its journal entry goes then: the wallet never had it).
    void walletNotOpened(const OperationPtr& operation, WalletOpening opening,
                         const std::string& reason);
    /// Writes the round trip handed to the wallet into the journal of the bundle. No value (and
    /// a warning in the log) when the journal cannot be used: the round trip goes on without.
    std::shared_ptr<PendingJournal> journalRoundTrip(App2AppAuthType type,
                                                     const std::string& requestId, double expiresIn,
                                                     const std::string& redirectURI);
    /// The round trip kept in `journal` ended: its entry is removed unless `keepEntry`, and the
    /// lock is released.
    void closeJournal(std::shared_ptr<PendingJournal> journal, bool keepEntry) const;
    /// The result step for `operation` (the round trip resumed by a return
    /// event), or, with none, for a new operation with `completion` (the host's own call).
    void runResult(OperationPtr operation, SharedCompletion completion);
    void handleResult(const OperationPtr& operation, const Result<AuthResultReponse>& result,
                      const std::string& clientId);
    void exchangeCode(const OperationPtr& operation, std::string code, std::string clientId);
    void fetchUserInfo(const OperationPtr& operation, TarloAuthToken token);
    /// The one way out of a round trip: applies `end` to the round trip's fields. Called with
    /// `lock` holding mutex_, so that the change and the caller's own step under that lock are
    /// one event; returns with the lock released and, when the end says so, the observer
    /// removed. `operation` is the one ending (null: none in particular).
    void endRoundTrip(std::unique_lock<std::mutex>& lock, const Operation* operation,
                      RoundTripEnd end);
    std::shared_ptr<TarloWalletAPIProvider> makeProvider() const;
    /// Registers for became-active unless already registered: one registration whatever the
    /// number of hand-offs. Holds observerMutex_.
    void addObserverLocked();
    /// Ends the became-active registration. Never waits for a callback (host code) running on
    /// another thread. Holds observerMutex_.
    void removeObserverLocked();
    SharedCompletion storedCompletion() const;

    const AuthCollaborators collaborators_;
    const std::shared_ptr<CompletionRouter> router_ = std::make_shared<CompletionRouter>();

    // Guards the registration with the notification center, only around calls that never run
    // host code. Taken alone, or while mutex_ is held, which is then released: a change of the
    // registration follows the change of the state it goes with, in the order of those changes,
    // so an end that overtakes a hand-off never leaves the observer behind.
    std::mutex observerMutex_;
    bool observing_ = false;
    std::atomic<bool> released_{false};
    // The became-active callbacks running now, by thread; release() waits for them. Never held
    // while host code runs.
    std::mutex callbackMutex_;
    std::condition_variable callbacksDone_;
    std::vector<std::thread::id> callbacksRunning_;  // guarded by callbackMutex_
    /// Counts a became-active callback in, unless the manager is released.
    bool enterCallback();
    void leaveCallback();
    /// The entry of the configured client id and the main bundle's identifier; none without a
    /// client id. Reads the bundle: call it without holding the lock.
    std::optional<TokenStoreKey> configuredKey() const;
    /// The main bundle's identifier, if any.
    std::optional<std::string> bundleIdentifier() const;
    /// The login as it is to be kept now, as the next write. Holds mutex_.
    SessionWrite sessionWriteLocked();
    /// Takes a restored session unless the login changed since `generation`.
    std::optional<TokenStoreError> adoptRestored(const StoredSession& session,
                                                 const TokenStoreKey& key,
                                                 std::uint64_t generation);

    mutable std::mutex mutex_;
    std::optional<TarloUser> currentUser_;
    std::optional<TarloAuthToken> authToken_;
    std::optional<std::string> requestId_;
    SharedCompletion completion_;
    AuthManagerState currentState_ = AuthManagerState::none;
    std::shared_ptr<platform::URLSession> session_;  // null: the collaborators' default
    OperationPtr roundTrip_;              // the last round trip started (it may have ended)
    std::vector<OperationPtr> underWay_;  // every operation that has not ended
    std::optional<std::chrono::duration<double>> deadline_;
    bool journalEnabled_ = false;

    // What the token store needs: where the login goes, when its token was issued, and a
    // generation that grows with every change of the login (orders writes, spots a restore
    // overtaken by a login or log-out).
    const std::shared_ptr<SessionPersistence> persistence_ = std::make_shared<SessionPersistence>();
    std::optional<TokenStoreKey> sessionKey_;
    StoredSession::Clock::time_point issuedAt_{};
    std::uint64_t storeGeneration_ = 0;
};

}  // namespace tarlo::detail

namespace tarlo {

/// Read access to a manager's private fields, for the library's tests.
struct AuthManagerInspector {
    static detail::AuthManagerCore& core(const AuthManager& manager) { return *manager.core_; }
};

}  // namespace tarlo
