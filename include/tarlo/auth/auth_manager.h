// The library's entry point: login and signing round trips with the wallet application.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarlo/api/app2app_auth_type.h"
#include "tarlo/auth/auth_manager_state.h"
#include "tarlo/auth/completion.h"
#include "tarlo/auth/round_trip_outcome.h"
#include "tarlo/export.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/platform/url.h"
#include "tarlo/platform/url_session.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/store/token_store.h"

namespace tarlo {

namespace detail {
class AuthManagerCore;
}

/// One open-URL context of a scene event: the address the scene was asked to open.
struct OpenURLContext {
    /// The address to open.
    platform::URL url;
};

/// Open-URL options as the host received them (not used by the library).
using OpenURLOptions = std::map<std::string, std::any>;

/// Options of the one-shot forms of logIn and sign.
struct OneShotOptions {
    /// Called with the userCanceled of each became-active event while the round trip waits
    /// (on the thread that delivered the event). The round trip goes on, and the future is
    /// not resolved by it.
    std::function<void(const Error&)> onUserCanceledWhileWaiting{};
    /// How long the round trip may wait for the user's return (see AuthManager::setDeadline).
    /// Absent: the manager's deadline, or else the registration's own lifetime (the prepare
    /// answer's expires_in), so a one-shot round trip always ends.
    std::optional<std::chrono::duration<double>> deadline{};
};
/// The outcome of AuthManager::restoreSession: the session the manager now holds, or why none
/// was restored.
using RestoreCompletion = std::function<void(TokenStoreResult<StoredSession>)>;
/// The outcome of AuthManager::flushTokenStore: the failure of the manager's last store write,
/// none when it succeeded (or nothing was written).
using TokenStoreFlushCompletion = std::function<void(std::optional<TokenStoreError>)>;

/// Runs login and signing round trips with the wallet application and keeps the logged-in user
/// and token in memory.
///
/// Threads: every operation may be called from any thread. With a completion executor
/// (setCompletionExecutor()), every completion is handed to it instead, in the order the
/// library produced them, and what follows about the threads of completions does not apply.
/// Without one: a failure found before anything is
/// sent (no client id, no request, no token, a bad sign item) reaches the completion on the
/// calling thread before the call returns. Answers of the wallet service are handled on the URL
/// session's callback thread, and completions are called there. The wallet application is
/// opened on the main queue (platform::MainQueue); when it cannot be opened (see logIn()), the
/// completion is called on the main queue or on the thread where the opener reported its end.
/// `userCanceled` from a became-active event reaches the completion on the thread that delivered
/// the event. Completions and platform calls never run while the manager's lock is held, so a
/// completion may call the manager.
///
/// A round trip's completion can be called more than once: a became-active event reports
/// `userCanceled` and the round trip keeps waiting; a return through the redirect URI before the
/// wallet's decision reached the wallet service hands over the undecided AuthResultReponse
/// (status prepare or pending) and the round trip keeps waiting too; a later return through the
/// redirect URI calls the same completion again with the outcome. A manager registers for
/// became-active once, however many round trips reach the wallet, so one event reports
/// `userCanceled` once. No library thread ever waits for a completion or other host code to finish.
///
/// Control (each opt-in; without it every default above holds): cancel() ends what is under way;
/// setDeadline() bounds how long a round trip waits for the user's return; the one-shot forms
/// (logInOnce, signOnce, requestUserInfoOnce) give a std::future resolved exactly once with the
/// final outcome. A completion ended by cancel() receives TarloError::userCanceled with the
/// reason "cancelled by the host"; one ended by a deadline TarloError::timedOut. Whatever ends
/// the waiting of a round trip ends its deadline with it: a return through the redirect URI
/// (the deadline runs on should the wallet not have decided yet), the host's own
/// requestAuthResult() or requestUserInfo(), cancel().
class TARLO_EXPORT AuthManager {
public:
    /// A new manager with no user, no token and state `none`. It works on its own fields, except
    /// that requestUserInfo() always takes the shared manager's token. Destroying it unregisters
    /// its became-active observer; a became-active event being delivered to it on another thread
    /// at that moment is waited for, so no became-active call reaches a completion after the
    /// destructor has returned (destroying it from inside such a call does not wait for that
    /// call; do not destroy it while holding something such a completion waits for). Answers
    /// still under way are handled and delivered to their completions all the same.
    AuthManager();
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    /// The shared manager, created on first use (once, safe from any thread); it lives until the
    /// process ends.
    static AuthManager& shared();
    /// The same as shared().
    static AuthManager& sharedInstance() { return shared(); }

    /// The logged-in user's account, with the token it was read with.
    std::optional<TarloUser> currentUser() const;
    /// The token of the last successful login.
    std::optional<TarloAuthToken> authToken() const;
    /// How far the manager's round trip has come: `none` when none is under way, a prepare state
    /// while the wallet service registers it, a waiting state (requestLogin, requestSign) while
    /// the user is in the wallet, a result state while its outcome is asked for. A snapshot: it
    /// may change on another thread as soon as it is read.
    AuthManagerState state() const;

    /// Hands every completion of this manager to `executor` from now on, instead of calling it
    /// on the library's thread that produced it: the outcomes, the became-active userCanceled
    /// (and OneShotOptions::onUserCanceledWhileWaiting), the ends by cancel() and by a deadline,
    /// the failures found before anything is sent (so a completion never runs inside the call
    /// that started its operation), resumePendingRoundTrip(), restoreSession(),
    /// flushTokenStore(), and the completions that resolve the one-shot forms' futures. The
    /// executor receives each call as a task and must run it later (never inside its own call,
    /// and without waiting for it: it returns at once), the tasks one at a time in the order
    /// received: a GUI toolkit's loop, say; it is called on any thread (a became-active event's
    /// too, so the destructor never waits for host code when one is set), never while a library
    /// lock is held. The completions of the manager then arrive in the order the library
    /// produced them. It may be the same executor as the main queue's
    /// (platform::MainQueue::setExecutor). A task holds the completion and its outcome,
    /// not the manager: it may run after the manager is gone. An empty executor, the default,
    /// calls the completions on the library's threads as described above. The choice applies to
    /// every call of a completion made after it, those of operations under way included.
    void setCompletionExecutor(platform::MainQueue::Executor executor);
    /// The executor set with setCompletionExecutor(); empty when none.
    platform::MainQueue::Executor completionExecutor() const;

    /// The URL session on which the manager makes its REST calls from now on, e.g. one made
    /// with platform::URLSession::make and the host's URLSessionConfiguration (extra certificate
    /// authorities, a proxy, the request timeout, a user agent). Calls already under way keep
    /// theirs. An empty pointer restores the default, the process-wide shared session.
    void setURLSession(std::shared_ptr<platform::URLSession> session);
    /// The session of the next REST call.
    std::shared_ptr<platform::URLSession> urlSession() const;

    /// Forgets the user and the token, and removes the login from the token store. A round trip
    /// under way goes on.
    void logOut();
    /// Whether a token is held.
    bool isLoginIn() const;
    /// Whether a user is held together with the token it was read with.
    bool hasToken() const;
    /// The held user's wallet address; absent when no user is held.
    std::optional<std::string> getCurrentUserAddress() const;
    /// The held user's user id; absent when no user is held.
    std::optional<std::string> getCurrentUserUserId() const;
    /// The access token of the held user's token (never the login token itself).
    std::optional<std::string> getCurrentUserAccessToken() const;

    /// Logs the user in through the wallet application. Success: the TarloAuthToken, or the
    /// AuthResultReponse when the wallet service did not confirm the login. A newer logIn() or
    /// sign() on the manager replaces this round trip while it prepares or waits for the user
    /// (its requests are cut, its completion dropped without a call); once the user is back and
    /// the result is asked for or the code exchanged, it goes on to its end and its outcome. Fails
    /// at once with TarloError::illegalState when no client id is configured, and with
    /// TarloError::badParameters when the redirect URI is not an address (the client id's first
    /// piece holds a character a URL scheme cannot, such as "_", a space or "/"); nothing is
    /// stored or sent then. A round trip (login or signing) whose wallet cannot be opened ends
    /// instead of waiting: with TarloError::needInstallWallet when neither the deep link nor the
    /// install page can be opened (no application handles them, or the opener reports that it
    /// failed, e.g. xdg-open's "no method available"), its journal entry removed; with
    /// TarloError::unknown when the program that opens addresses cannot be run at all.
    void logIn(CompletionHandler completionHandler);
    /// Flag form: (true, the token's JSON object), else (false, the error or TarloError::unknown).
    void logIn(FlagCompletion completion);

    /// Has the wallet sign the query text. Success: the AuthResultReponse, whatever its status.
    /// Fails at once as logIn() does when the redirect URI cannot be made.
    void sign(std::string query, CompletionHandler completionHandler);
    /// Flag form: (true, the result record's JSON object), else (false, the error).
    void sign(std::string query, FlagCompletion completion);

    /// Builds the sign form from the address and the items, signs it into a JWT with
    /// TarloApp::jwtSigningKey() and has the wallet sign that token. Fails at once with
    /// TarloError::badParameters for an item whose kind is not 1, 2 or 3 (or a null item), for
    /// an address or item text that is not valid UTF-8, and on a platform without HMAC, and with
    /// TarloError::illegalState when no signing key is set or the key is empty; nothing is
    /// stored or sent then.
    void sign(std::string address, const std::vector<std::shared_ptr<HashData>>& items,
              CompletionHandler completionHandler);
    /// The same with a flag-form completion.
    void sign(std::string address, const std::vector<std::shared_ptr<HashData>>& items,
              FlagCompletion completion);

    /// Asks the wallet service for the outcome of the last registered round trip. Does nothing,
    /// and never calls the completion, when no round trip was registered. A confirmed login
    /// (waiting in the login state) goes on to the code exchange; the exchange's REST failures
    /// arrive as the APIError itself. Called while a round trip waits for the user's return, it
    /// ends that waiting: the round trip ends with it (its deadline too), and the outcome goes to
    /// this completion, not the round trip's (a one-shot form's future gets it as well).
    void requestAuthResult(CompletionHandler completionHandler);
    /// Flag form: a result record whose result text is a list of texts becomes (true,
    /// {"requestId", "result"}); a token (true, its JSON object); anything else (false, ...).
    void requestAuthResult(FlagCompletion completion);

    /// Reads the account with the shared manager's token and keeps it as the current user. A
    /// round trip waiting for the user's return ends then, its deadline too, without a call (a
    /// one-shot form's future gets userCanceled); a return event no longer resumes it.
    void requestUserInfo(CompletionHandler completionHandler);
    /// Flag form: (true, {"userid", "address", "sub"}).
    void requestUserInfo(FlagCompletion completion);

    /// Ends at once the round trip under way (preparing, waiting for the wallet, asking for the
    /// result, exchanging the code) and every result or account request of this manager still
    /// under way. Each one's completion is called exactly once more, on this thread before
    /// cancel() returns (handed to the completion executor when one is set), with
    /// TarloError::userCanceled (reason "cancelled by the host"), and
    /// never again: a later redirect, answer or became-active event for it is ignored. Its
    /// requests in flight are cut in the transport (the server sees the connection close);
    /// the state returns to none and the became-active observer is removed. Cancelling twice,
    /// or with nothing under way, does nothing. If a became-active userCanceled is being
    /// delivered to the same completion on another thread at that moment, the cancel's call
    /// follows on that thread as soon as that call returns. May be called from any thread,
    /// from inside a completion too. A journal entry of the round trip stays (the wallet service
    /// may still hold its outcome), free for resumePendingRoundTrip().
    void cancel();

    /// How long a round trip may wait for the user's return from the wallet, counted from the
    /// moment the wallet service registered it (the wallet is being opened) until a return
    /// event resumes it (a return before the wallet decided does not stop it: the round trip waits
    /// on). Absent, the default: no limit. When it passes, the round trip ends as
    /// cancel() ends it, but with TarloError::timedOut (never with userCanceled, so a host tells
    /// it apart from the user's own cancel), on the library's timer thread ("tarlo-timer").
    /// Applies to the round trips started after the call.
    void setDeadline(std::optional<std::chrono::duration<double>> deadline);
    /// The deadline set by setDeadline(); absent: no limit.
    std::optional<std::chrono::duration<double>> deadline() const;

    /// Keeps the round trips of this manager in the journal of pending round trips from now on
    /// (off by default: a round trip lives in memory only and ends with the process). The
    /// journal is a file per bundle identifier, `$XDG_STATE_HOME/tarlo/pending/<bundle>.json`
    /// (default ~/.local/state), mode 0600 in folders that only the user can reach. An entry is
    /// written when the wallet is opened and holds the request id, the kind, the client id,
    /// the redirect URI, the time and the registration's lifetime: never a code, token, key or
    /// query text. It is removed only when the wallet service's answer settles the round trip (a
    /// token, a confirmed signing, a rejection, the 404 of a request cancelled in the wallet or
    /// unknown to the service, a code refused with a 4xx status), or at resume when the
    /// registration's lifetime has passed. Any other end keeps it, to be resumed: a failure that
    /// may pass (no connection, a 5xx status, an unreadable answer), a status not final yet,
    /// cancel(), a deadline, a newer round trip, requestUserInfo(). While the round trip waits or
    /// asks for its outcome, this process holds the journal's lock, so no other process resumes
    /// it; the lock goes when the round trip ends in this process. A journal
    /// that cannot be used (no bundle identifier, a folder others can reach, another process
    /// holding it) leaves the round trip in memory only, with a warning in the log.
    void setPendingJournal(bool enabled);
    /// Whether round trips are kept in the journal (setPendingJournal()).
    bool pendingJournal() const;

    /// Finishes the round trip kept in the journal of the configured bundle identifier, e.g. in
    /// a new process after the host was closed while the user was in the wallet. It asks the
    /// wallet service for the outcome exactly as the return through the redirect URI does: a
    /// confirmed login goes on to the code exchange and the token is kept as after logIn();
    /// the completion is called as logIn()'s or sign()'s would be at the end, on the URL
    /// session's callback thread, and the entry is then removed when that answer settles the
    /// round trip (see setPendingJournal()). A result the wallet has not decided yet is handed
    /// over and the round trip waits on for a return, as logIn()'s would. Works whether or not
    /// setPendingJournal() was called. Fails, on the calling
    /// thread before the call returns, with TarloError::illegalState when no client id or
    /// bundle identifier is configured, nothing is pending, the entry belongs to another client
    /// id, another process or manager holds the journal, or a round trip of this manager is
    /// under way; with TarloError::timedOut when the registration's lifetime has passed (the
    /// entry is removed); with TarloError::unknown when the journal cannot be read (a damaged
    /// file, a folder others can reach): the reason says why, and the file is left as it is.
    void resumePendingRoundTrip(CompletionHandler completionHandler);
    /// Flag form: as logIn()'s flag form for a login, as sign()'s for a signing.
    void resumePendingRoundTrip(FlagCompletion completion);
    /// For a host that handles logins and signings apart: `completionFor` is called once, with
    /// the kind of the round trip resumed (a login when the call fails before the entry is
    /// read), and gives the completion to call.
    void resumePendingRoundTrip(std::function<CompletionHandler(App2AppAuthType)> completionFor);

    /// The final outcome of a one-shot form.
    using Outcome = std::future<Result<ResultDictionary>>;

    /// One-shot forms: the future is resolved exactly once, with the round trip's final
    /// outcome, the value the result form's completion would get: the result (success or
    /// failure), cancel() (userCanceled), the deadline (timedOut), or a newer round trip of
    /// this manager that replaced it (userCanceled), or the host's own requestAuthResult() (its
    /// outcome) or requestUserInfo() (userCanceled) ending its waiting. A became-active event
    /// does not resolve it (see OneShotOptions), nor does a return before the wallet decided.
    /// Waiting for the future on the thread that delivers the manager's events (the main thread)
    /// would block the return it waits for: wait elsewhere, or with a bound. A future whose manager
    /// is destroyed before the end resolves with userCanceled.
    Outcome logInOnce(OneShotOptions options = {});
    /// The one-shot form of sign() by query.
    Outcome signOnce(std::string query, OneShotOptions options = {});
    /// The one-shot form of sign() with an address and items.
    Outcome signOnce(std::string address, const std::vector<std::shared_ptr<HashData>>& items,
                     OneShotOptions options = {});
    /// The account request as a future (its completion runs once anyway).
    Outcome requestUserInfoOnce();

    // One outcome ------------------------------------------------------------------------------
    //
    // The outcome forms: beside the forms above, which stay as they are, each of these ends
    // with exactly one RoundTripOutcome, whose kind tells the endings apart (logged in, signed,
    // rejected or cancelled in the wallet, cancelled by the host, timed out, wallet unavailable,
    // the service unreachable or failing, not started, ...). What is not an ending goes to
    // OutcomeOptions::onProgress, in order, and never after the outcome: the hand-off to the
    // wallet, each return without an answer (a became-active event, a return before the
    // wallet's decision reached the service; the round trip waits on), asking for the result,
    // exchanging the code, reading the account. These calls are made where the result form's
    // completion would be called, on the same threads (see the class comment); an outcome found
    // before anything is sent arrives on the calling thread before the call returns. An end
    // that comes while a progress call runs on another thread (cancel(), a deadline) follows on
    // that thread as soon as the call returns, as for a became-active call.
    // By default a round trip of these forms has a deadline: OutcomeOptions::deadline, else the
    // manager's (setDeadline), else the registration's lifetime (the prepare answer's
    // expires_in). A newer round trip, the host's own requestAuthResult() or requestUserInfo()
    // end it with an outcome too (cancelledByHost, or the result asked for). A round trip whose
    // manager is destroyed before its end gets cancelledByHost, on the thread that drops it.
    // The handler and the progress callback are held until then.

    /// logIn() with one outcome: loggedIn (with the account when OutcomeOptions::readAccount
    /// asks for it; should that read fail, the outcome stays loggedIn and error() says why).
    void logInForOutcome(OutcomeHandler onOutcome, OutcomeOptions options = {});
    /// sign() of a query text with one outcome: signedByWallet with the signatures.
    void signForOutcome(std::string query, OutcomeHandler onOutcome, OutcomeOptions options = {});
    /// sign() of an address and items with one outcome.
    void signForOutcome(std::string address, const std::vector<std::shared_ptr<HashData>>& items,
                        OutcomeHandler onOutcome, OutcomeOptions options = {});
    /// resumePendingRoundTrip() with one outcome (isLogin() tells which kind was resumed). A
    /// resumed round trip that waits again is bounded as OutcomeOptions says, the registration's
    /// lifetime counted from its hand-off.
    void resumeForOutcome(OutcomeHandler onOutcome, OutcomeOptions options = {});
    /// restoreSession() with one outcome: restored, noSavedLogin, savedLoginExpired,
    /// storeFailed, notStarted (no client id) or cancelledByHost (a login or logOut() came
    /// first). On restoreSession()'s threads.
    void restoreForOutcome(OutcomeHandler onOutcome);

    /// logInForOutcome() as a future, resolved exactly once with the outcome. Waiting for it on
    /// the thread that delivers the manager's events would block the return it waits for: wait
    /// elsewhere, or with a bound (the same holds for every future form below).
    std::future<RoundTripOutcome> logInOutcome(OutcomeOptions options = {});
    /// signForOutcome() of a query as a future.
    std::future<RoundTripOutcome> signOutcome(std::string query, OutcomeOptions options = {});
    /// signForOutcome() of an address and items as a future.
    std::future<RoundTripOutcome> signOutcome(std::string address,
                                              const std::vector<std::shared_ptr<HashData>>& items,
                                              OutcomeOptions options = {});
    /// resumeForOutcome() as a future.
    std::future<RoundTripOutcome> resumeOutcome(OutcomeOptions options = {});
    /// restoreForOutcome() as a future.
    std::future<RoundTripOutcome> restoreOutcome();

    /// Open-URL entry point of an application delegate. Returns whether the address is the
    /// redirect URI coming back: its scheme and authority those of the redirect URI, compared
    /// without regard to case (an address on another scheme or host that merely contains the
    /// redirect URI is not); the path, query and fragment may be anything. Resumes a waiting
    /// round trip when it is.
    bool application(platform::Application* application, const platform::URL& url,
                     const OpenURLOptions& options = {});
    /// The same for hosts that hand over options with text keys; the options are dropped.
    bool applicationObjc(platform::Application* application, const platform::URL& url,
                         const OpenURLOptions& options = {});
    /// The legacy open-URL form: resumes whenever a completion is stored, whatever the state.
    bool application(platform::Application* application, const platform::URL& url,
                     const std::optional<std::string>& sourceApplication,
                     const std::any& annotation);
    /// Open-URL entry point of a scene delegate: only the last context's address is tested.
    void scene(const void* scene, const std::vector<OpenURLContext>& openURLContexts);
    /// The host application became active: while a round trip waits, its completion learns
    /// TarloError::userCanceled and the round trip keeps waiting.
    void applicationDidBecomeActiveNotificaion(const void* sender = nullptr);

    // Staying logged in between runs (opt-in) -------------------------------------------------
    //
    // A manager keeps its login in a token store: a successful login saves the token (with the
    // moment it was received), a successful account read saves the account with it, logOut()
    // removes the entry. The entry is that of the client id and the main bundle's identifier.
    // The default store is in memory (a new one per manager): nothing outlives the process, as
    // without a store. A store call that may block runs on the library's store thread
    // ("tarlo-store"), never on the calling thread, the URL session's callback thread or under
    // the manager's lock; writes reach the store in the order the manager made them. A store
    // failure never fails a login or an account read: it goes to the debug log
    // (TarloApp::printLog) and to flushTokenStore().

    /// Chooses the store (shared with the caller); nullptr: a new store in memory. What the
    /// manager holds is not copied over; the next change of the login is written there.
    void setTokenStore(std::shared_ptr<TokenStore> store);
    /// The store the login is kept in.
    std::shared_ptr<TokenStore> tokenStore() const;

    /// Reads the stored login of the configured client id and bundle id into this manager, so
    /// that isLoginIn(), hasToken() (when the account was stored), the getters and
    /// requestUserInfo() work at once. Failures: notConfigured (no client id; on the calling
    /// thread before the call returns), notFound, expired (the entry is removed), unavailable,
    /// locked, corrupt, insecure, failed, and superseded when a login or logOut() came before
    /// the store answered (the manager is left as they made it).
    /// Threads: the completion runs on the store thread; with a store that never blocks (in
    /// memory) on the calling thread before the call returns. No library lock is held then.
    void restoreSession(RestoreCompletion completion);
    /// setTokenStore(store), then restoreSession(completion): a host's one call at start-up.
    void restoreSession(std::shared_ptr<TokenStore> store, RestoreCompletion completion);
    /// Calls the completion once every store write the manager queued before has been made, with
    /// the failure of the last one. On the store thread, or on the calling thread before the
    /// call returns when nothing of this manager waits there.
    void flushTokenStore(TokenStoreFlushCompletion completion);

    /// The redirect URI: "tarlo", the client id up to its first ".", "://" and the bundle
    /// identifier (or the wallet service's domain), with the case of each kept; "" when no
    /// client id is configured.
    static std::string makeRedirectURI();
    /// The deep link: the base address with the path and the query items; no value when the base
    /// does not parse.
    static std::optional<platform::URL> makeDeepLink(
        std::string_view base, std::string_view path,
        const std::vector<platform::URLQueryItem>& queryItems);
    /// The error a host sees: transport errors become networkError, other REST errors unknown.
    static TarloError mapError(const Error& error);

private:
    friend struct AuthManagerInspector;
    std::shared_ptr<detail::AuthManagerCore> core_;
};

}  // namespace tarlo
