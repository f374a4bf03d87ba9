/*
 * Gives the public AuthManager interface and forwards almost every call to an AuthManagerCore
 * built with the process-wide collaborators. Most operations have a result form, taking
 * Result<ResultDictionary>, and a flag form whose (ok, value) completion flagAdapter builds on top
 * of it. The one-shot forms return a future resolved through OneShotPromise. Signing from hash
 * items first builds a JWT with signToken, and the core's sign starts only when that succeeds. URL
 * opens, scene contexts and became-active notifications are passed on to the core.
 */
#include "tarlo/auth/auth_manager.h"

#include <atomic>
#include <utility>

#include "auth/auth_manager_core.h"
#include "auth/sign_token.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/core/json_value.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/hmac.h"
#include "tarlo/platform/system_version.h"
#include "tarlo/sign/hash_form_v1.h"
#include "tarlo/sign/jwt.h"

namespace tarlo {

namespace {

/// Which records a flag-form operation accepts as its success value.
enum class FlagOperation { logIn, sign, requestAuthResult, requestUserInfo };

/// Why a success value is not one the flag form hands over.
std::string unacceptable(FlagOperation operation, const AuthResultValue* value) {
    // Null means the outcome's dictionary has no "result" entry (see resultValue).
    if (value == nullptr) {
        return "the outcome holds no record";
    }
    // An AuthResultReponse gets a status-bearing message only for logIn and requestAuthResult;
    // every other case ends with the generic sentence.
    if (const auto* record = std::get_if<AuthResultReponse>(value)) {
        const std::string status(rawValue(record->status()));
        if (operation == FlagOperation::logIn) {
            return "the wallet service did not confirm the login (status " + status + ")";
        }
        if (operation == FlagOperation::requestAuthResult) {
            return "the result (status " + status + ") holds no list of texts";
        }
    }
    return "the outcome is not a record this operation hands over";
}

/// Turns a result-form outcome into the flag form's (ok, value).
CompletionHandler flagAdapter(FlagOperation operation, FlagCompletion completion) {
    // Accepted success values: a token for logIn and requestAuthResult, an AuthResultReponse for
    // sign, an AuthResultReponse with a list of texts for requestAuthResult, and a TarloUser for
    // requestUserInfo. Anything else becomes (false, TarloError::unknown). For example, logIn
    // ending with an AuthResultReponse reports "did not confirm the login (status …)".
    return [operation, completion = std::move(completion)](Result<ResultDictionary> outcome) {
        // Failures are handed over unchanged, only with the flag false.
        if (!outcome.ok()) {
            completion(false, outcome.error());
            return;
        }
        const auto* value = resultValue(outcome.value());
        if (value != nullptr) {
            if (const auto* token = std::get_if<TarloAuthToken>(value)) {
                if (operation == FlagOperation::logIn ||
                    operation == FlagOperation::requestAuthResult) {
                    completion(true, token->dictionary());
                    return;
                }
            } else if (const auto* record = std::get_if<AuthResultReponse>(value)) {
                if (operation == FlagOperation::sign) {
                    completion(true, record->dictionary());
                    return;
                }
                if (operation == FlagOperation::requestAuthResult) {
                    // A result without a list of texts falls through to the failure at the end
                    // rather than being passed on as the raw record.
                    if (auto texts = record->resultObjectStrings()) {
                        completion(true,
                                   AuthResultObjectiveC(record->requestId(), std::move(*texts))
                                       .dictionary());
                        return;
                    }
                }
            } else if (const auto* user = std::get_if<TarloUser>(value)) {
                if (operation == FlagOperation::requestUserInfo) {
                    completion(true, user->dictionary());
                    return;
                }
            }
        }
        // Every unmatched case reaches this line, so the flag completion is called exactly once
        // per outcome.
        completion(false, Error(TarloError::unknown, unacceptable(operation, value)));
    };
}

}  // namespace

namespace detail {

// Checks run in order: the hash form, HMAC support, the signing key, then the token. Each failure
// calls completionHandler and returns nullopt. On success the handler is not called, and the
// caller must start the sign round trip with the token.
std::optional<std::string> signToken(std::string address,
                                     const std::vector<std::shared_ptr<HashData>>& items,
                                     const CompletionHandler& completionHandler) {
    auto form = HashFormV1::make(std::move(address), items);
    if (!form.ok()) {
        completionHandler(form.error());
        return std::nullopt;
    }
    if (!platform::SystemVersion::supportsHMAC()) {
        completionHandler(
            Error(TarloError::badParameters, "this platform has no HMAC facility to sign with"));
        return std::nullopt;
    }
    auto key = TarloApp::shared().jwtSigningKey();
    if (!key || key->empty()) {
        // A token keyed with nothing would prove nothing: an empty key is no key.
        completionHandler(Error(TarloError::illegalState, "no JWT signing key is set"));
        return std::nullopt;
    }
    auto token = JWTUtils::makeJWT(*key, form.value());
    platform::wipeBytes(key->data(), key->size());  // this copy of the secret is freed next
    key.reset();
    // An empty token is the only sign of a failed HMAC, so it is reported as such.
    if (token.empty()) {
        completionHandler(Error(TarloError::unknown, "the HMAC facility failed"));
        return std::nullopt;
    }
    return token;
}

}  // namespace detail

namespace {

using detail::signToken;

/// The promise behind a one-shot form: resolved by the first outcome it is given; one never
/// resolved (its manager was destroyed with the round trip waiting) resolves with userCanceled
/// when the last reference to it goes.
class OneShotPromise {
public:
    // The completion lambda owns this promise. If every copy of it is dropped without a call, the
    // future still resolves, with userCanceled. After a real outcome, the call here does nothing.
    ~OneShotPromise() {
        resolve(Error(TarloError::userCanceled, "the manager was destroyed before the end"));
    }
    void resolve(Result<ResultDictionary> outcome) {
        // exchange lets only the first outcome through. A second set_value would throw
        // std::future_error.
        if (!resolved_.exchange(true)) {
            promise_.set_value(std::move(outcome));
        }
    }
    // get_future may be called only once per promise; oneShot is its only caller.
    AuthManager::Outcome future() { return promise_.get_future(); }

private:
    std::promise<Result<ResultDictionary>> promise_;
    std::atomic<bool> resolved_{false};
};

/// A one-shot form's completion and its future.
std::pair<CompletionHandler, AuthManager::Outcome> oneShot() {
    // The future is taken before the promise is shared with the completion, so no outcome can
    // arrive before the future exists.
    auto promise = std::make_shared<OneShotPromise>();
    auto future = promise->future();
    return {[promise](Result<ResultDictionary> outcome) { promise->resolve(std::move(outcome)); },
            std::move(future)};
}

// One-shot round trips always end when replaced and take their deadline from expires-in; a missing
// observer becomes a no-op so the core can call it unconditionally.
detail::RoundTripOptions roundTripOptions(OneShotOptions options) {
    detail::RoundTripOptions result;
    result.interimObserver = options.onUserCanceledWhileWaiting
                                 ? std::move(options.onUserCanceledWhileWaiting)
                                 : [](const Error&) {};
    result.endsWhenReplaced = true;
    result.deadline = options.deadline;
    result.deadlineFromExpiresIn = true;
    return result;
}

}  // namespace

// The pointer points into the dictionary and is valid only while that dictionary lives and is
// unchanged.
const AuthResultValue* resultValue(const ResultDictionary& dictionary) {
    auto it = dictionary.find("result");
    return it == dictionary.end() ? nullptr : &it->second;
}

namespace {

/// The process-wide instances every manager works with; the shared manager's token is read at
/// the moment of use.
detail::AuthCollaborators processWideCollaborators() {
    auto& timer = detail::DeadlineTimer::shared();
    // The bundle, application and sessions are fetched at each call, so a host's later replacement
    // is seen. The deadline lambdas keep a reference to the shared timer, and the account token is
    // always the shared manager's.
    return detail::AuthCollaborators{
        .app = TarloApp::shared(),
        .mainBundle = [] { return platform::Bundle::main(); },
        .application = [] { return platform::Application::shared(); },
        .notifications = platform::NotificationCenter::defaultCenter(),
        .mainQueue =
            [](platform::MainQueue::Task task) { platform::MainQueue::async(std::move(task)); },
        .deadlines = {.schedule =
                          [&timer](detail::DeadlineTimer::Clock::time_point when,
                                   detail::DeadlineTimer::Action action) {
                              return timer.schedule(when, std::move(action));
                          },
                      .cancel = [&timer](detail::DeadlineTimer::Id id) { timer.cancel(id); }},
        .defaultSession = [] { return platform::URLSession::shared(); },
        .accountToken = [] { return AuthManager::shared().authToken(); },
    };
}

}  // namespace

AuthManager::AuthManager()
    : core_(std::make_shared<detail::AuthManagerCore>(processWideCollaborators())) {}

// core_ is a shared_ptr, so the core may outlive this manager; release is called on it explicitly
// here.
AuthManager::~AuthManager() {
    core_->release();
}

AuthManager& AuthManager::shared() {
    // The shared manager is never deleted, so the accountToken collaborator can reach it at any
    // time until the process ends.
    static AuthManager* instance = new AuthManager();  // lives until the process ends
    return *instance;
}

std::optional<TarloUser> AuthManager::currentUser() const {
    return core_->currentUser();
}
std::optional<TarloAuthToken> AuthManager::authToken() const {
    return core_->authToken();
}

AuthManagerState AuthManager::state() const {
    return core_->currentState();
}

void AuthManager::setCompletionExecutor(platform::MainQueue::Executor executor) {
    core_->setCompletionExecutor(std::move(executor));
}

platform::MainQueue::Executor AuthManager::completionExecutor() const {
    return core_->completionExecutor();
}

void AuthManager::setURLSession(std::shared_ptr<platform::URLSession> session) {
    core_->setURLSession(std::move(session));
}

std::shared_ptr<platform::URLSession> AuthManager::urlSession() const {
    return core_->urlSession();
}

void AuthManager::logOut() {
    core_->logOut();
}

// Only asks whether a token is held, not whether it is still valid or whether user info has been
// fetched.
bool AuthManager::isLoginIn() const {
    return authToken().has_value();
}

// Differs from isLoginIn: it reads the current user's access-token info, not the token.
bool AuthManager::hasToken() const {
    auto user = currentUser();
    return user && user->accessTokenInfo();
}

std::optional<std::string> AuthManager::getCurrentUserAddress() const {
    auto user = currentUser();
    return user ? std::optional<std::string>(user->address()) : std::nullopt;
}

std::optional<std::string> AuthManager::getCurrentUserUserId() const {
    auto user = currentUser();
    return user ? std::optional<std::string>(user->userId()) : std::nullopt;
}

std::optional<std::string> AuthManager::getCurrentUserAccessToken() const {
    auto user = currentUser();
    if (!user || !user->accessTokenInfo()) {
        return std::nullopt;
    }
    return user->accessTokenInfo()->accessToken();
}

void AuthManager::logIn(CompletionHandler completionHandler) {
    core_->logIn(std::move(completionHandler));
}

void AuthManager::logIn(FlagCompletion completion) {
    core_->logIn(flagAdapter(FlagOperation::logIn, std::move(completion)));
}

void AuthManager::sign(std::string query, CompletionHandler completionHandler) {
    core_->sign(std::move(query), std::move(completionHandler));
}

void AuthManager::sign(std::string query, FlagCompletion completion) {
    core_->sign(std::move(query), flagAdapter(FlagOperation::sign, std::move(completion)));
}

// The failures of signToken go through core_->routed, built from a copy of the handler before the
// handler is moved into sign. The round trip starts only when a token was made.
void AuthManager::sign(std::string address, const std::vector<std::shared_ptr<HashData>>& items,
                       CompletionHandler completionHandler) {
    if (auto token = signToken(std::move(address), items, core_->routed(completionHandler))) {
        core_->sign(std::move(*token), std::move(completionHandler));
    }
}

void AuthManager::sign(std::string address, const std::vector<std::shared_ptr<HashData>>& items,
                       FlagCompletion completion) {
    sign(std::move(address), items, flagAdapter(FlagOperation::sign, std::move(completion)));
}

void AuthManager::requestAuthResult(CompletionHandler completionHandler) {
    core_->requestAuthResult(std::move(completionHandler));
}

void AuthManager::requestAuthResult(FlagCompletion completion) {
    core_->requestAuthResult(flagAdapter(FlagOperation::requestAuthResult, std::move(completion)));
}

void AuthManager::requestUserInfo(CompletionHandler completionHandler) {
    core_->requestUserInfo(std::move(completionHandler));
}

void AuthManager::requestUserInfo(FlagCompletion completion) {
    core_->requestUserInfo(flagAdapter(FlagOperation::requestUserInfo, std::move(completion)));
}

void AuthManager::cancel() {
    core_->cancel();
}

void AuthManager::setDeadline(std::optional<std::chrono::duration<double>> deadline) {
    core_->setDeadline(deadline);
}

std::optional<std::chrono::duration<double>> AuthManager::deadline() const {
    return core_->deadline();
}

void AuthManager::setPendingJournal(bool enabled) {
    core_->setPendingJournal(enabled);
}

bool AuthManager::pendingJournal() const {
    return core_->pendingJournal();
}

// The factory ignores the kind of round trip and moves the one handler out when it is called.
void AuthManager::resumePendingRoundTrip(CompletionHandler completionHandler) {
    core_->resumePendingRoundTrip([completion = std::move(completionHandler)](
                                      App2AppAuthType) mutable { return std::move(completion); });
}

void AuthManager::resumePendingRoundTrip(
    std::function<CompletionHandler(App2AppAuthType)> completionFor) {
    core_->resumePendingRoundTrip(std::move(completionFor));
}

// A resumed auth round trip is judged as a login; every other kind is judged as a sign.
void AuthManager::resumePendingRoundTrip(FlagCompletion completion) {
    core_->resumePendingRoundTrip(
        [completion = std::move(completion)](App2AppAuthType kind) mutable {
            return flagAdapter(
                kind == App2AppAuthType::auth ? FlagOperation::logIn : FlagOperation::sign,
                std::move(completion));
        });
}

// The future resolves with the core's outcome, or with userCanceled if the core drops the
// completion unanswered.
AuthManager::Outcome AuthManager::logInOnce(OneShotOptions options) {
    auto [completion, future] = oneShot();
    core_->logIn(std::move(completion), roundTripOptions(std::move(options)));
    return std::move(future);
}

AuthManager::Outcome AuthManager::signOnce(std::string query, OneShotOptions options) {
    auto [completion, future] = oneShot();
    core_->sign(std::move(query), std::move(completion), roundTripOptions(std::move(options)));
    return std::move(future);
}

AuthManager::Outcome AuthManager::signOnce(std::string address,
                                           const std::vector<std::shared_ptr<HashData>>& items,
                                           OneShotOptions options) {
    auto [completion, future] = oneShot();
    // The future is returned either way. A signToken failure reaches it through
    // core_->routed(completion), and no round trip is started.
    if (auto token = signToken(std::move(address), items, core_->routed(completion))) {
        core_->sign(std::move(*token), std::move(completion), roundTripOptions(std::move(options)));
    }
    return std::move(future);
}

// There are no one-shot options here, so the core's own round-trip settings apply.
AuthManager::Outcome AuthManager::requestUserInfoOnce() {
    auto [completion, future] = oneShot();
    core_->requestUserInfo(std::move(completion));
    return std::move(future);
}

// This open, like scene's, is handled only while a round trip waits. The four-argument overload
// below handles it in any state.
bool AuthManager::application(platform::Application*, const platform::URL& url,
                              const OpenURLOptions&) {
    return core_->openURL(url, /*onlyWhileWaiting=*/true);
}

// The passed options are replaced by empty ones; application ignores them either way.
bool AuthManager::applicationObjc(platform::Application* application, const platform::URL& url,
                                  const OpenURLOptions&) {
    return this->application(application, url, OpenURLOptions{});
}

bool AuthManager::application(platform::Application*, const platform::URL& url,
                              const std::optional<std::string>&, const std::any&) {
    return core_->openURL(url, /*onlyWhileWaiting=*/false);
}

// Of several contexts only the last one's URL is opened; an empty list does nothing.
void AuthManager::scene(const void*, const std::vector<OpenURLContext>& openURLContexts) {
    if (openURLContexts.empty()) {
        return;
    }
    core_->openURL(openURLContexts.back().url, /*onlyWhileWaiting=*/true);
}

void AuthManager::applicationDidBecomeActiveNotificaion(const void*) {
    core_->becameActive();
}

void AuthManager::setTokenStore(std::shared_ptr<TokenStore> store) {
    core_->setTokenStore(std::move(store));
}

std::shared_ptr<TokenStore> AuthManager::tokenStore() const {
    return core_->tokenStore();
}

void AuthManager::restoreSession(RestoreCompletion completion) {
    core_->restoreSession(std::move(completion));
}

// The store is set first, so the restore reads from it.
void AuthManager::restoreSession(std::shared_ptr<TokenStore> store, RestoreCompletion completion) {
    core_->setTokenStore(std::move(store));
    core_->restoreSession(std::move(completion));
}

void AuthManager::flushTokenStore(TokenStoreFlushCompletion completion) {
    core_->flushTokenStore(std::move(completion));
}

std::string AuthManager::makeRedirectURI() {
    return detail::AuthManagerCore::redirectURI(TarloApp::shared(), platform::Bundle::main().get());
}

std::optional<platform::URL> AuthManager::makeDeepLink(
    std::string_view base, std::string_view path,
    const std::vector<platform::URLQueryItem>& queryItems) {
    // A base that does not parse gives nullopt. Otherwise the base's path and query are replaced
    // by the given ones.
    auto components = platform::URLComponents::make(base);
    if (!components) {
        return std::nullopt;
    }
    components->setQueryItems(queryItems);
    components->setPath(path);
    return components->url();
}

// A TarloError is kept as it is, and an API transport error becomes networkError. Everything else,
// including HTTP and parse errors, becomes unknown.
TarloError AuthManager::mapError(const Error& error) {
    if (auto tarloError = error.tarloError()) {
        return *tarloError;
    }
    const auto* apiError = error.apiError();
    if (apiError != nullptr && apiError->member() == APIError::Member::transportError) {
        return TarloError::networkError;
    }
    return TarloError::unknown;
}

}  // namespace tarlo
