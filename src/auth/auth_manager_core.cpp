#include "auth/auth_manager_core.h"

#include <algorithm>
#include <cctype>

#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/platform/notification_center.h"

namespace tarlo::detail {

namespace {

bool isWaiting(AuthManagerState state) {
    return state == AuthManagerState::requestLogin || state == AuthManagerState::requestSign;
}

/// RFC 3986: a scheme is a letter followed by letters, digits, "+", "-" and ".".
bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

/// "scheme://authority" of a normalised address (which always names an authority).
std::string_view schemeAndAuthority(std::string_view address) {
    const auto separator = address.find("://");
    if (separator == std::string_view::npos) {
        return address;
    }
    return address.substr(0, address.find_first_of("/?#", separator + 3));
}

Result<ResultDictionary> success(AuthResultValue value) {
    return ResultDictionary{{"result", std::move(value)}};
}

/// Opens the deep link, or the install page when the deep link cannot be opened. Runs on the
/// main queue. False only when an address was to be opened and the opener could not be
/// started; when neither address can be opened nothing is tried, and that is no failure.
bool openWallet(const std::string& path, const std::vector<platform::URLQueryItem>& items,
                const platform::URL& installPage) {
    auto application = platform::Application::shared();
    auto deepLink =
        AuthManager::makeDeepLink(TarloApp::shared().deeplinkBaseURL(), "/" + path, items);
    if (deepLink && application->canOpenURL(*deepLink)) {
        return application->tryOpenURL(*deepLink);
    }
    if (application->canOpenURL(installPage)) {
        return application->tryOpenURL(installPage);
    }
    return true;
}

}  // namespace

std::optional<TarloUser> AuthManagerCore::currentUser() const {
    std::lock_guard lock(mutex_);
    return currentUser_;
}

std::optional<TarloAuthToken> AuthManagerCore::authToken() const {
    std::lock_guard lock(mutex_);
    return authToken_;
}

std::optional<std::string> AuthManagerCore::requestId() const {
    std::lock_guard lock(mutex_);
    return requestId_;
}

AuthManagerState AuthManagerCore::currentState() const {
    std::lock_guard lock(mutex_);
    return currentState_;
}

bool AuthManagerCore::hasCompletion() const {
    return storedCompletion() != nullptr;
}

AuthManagerCore::SharedCompletion AuthManagerCore::storedCompletion() const {
    std::lock_guard lock(mutex_);
    return completion_;
}

void AuthManagerCore::setURLSession(std::shared_ptr<platform::URLSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

std::shared_ptr<platform::URLSession> AuthManagerCore::urlSession() const {
    {
        std::lock_guard lock(mutex_);
        if (session_) {
            return session_;
        }
    }
    return platform::URLSession::shared();
}

std::shared_ptr<TarloWalletAPIProvider> AuthManagerCore::makeProvider() const {
    return TarloWalletAPIProvider::make(urlSession());
}

void AuthManagerCore::logOut() {
    std::lock_guard lock(mutex_);
    currentUser_.reset();
    authToken_.reset();
}

void AuthManagerCore::logIn(CompletionHandler completion) {
    auto clientId = TarloApp::shared().clientId();
    if (!clientId) {
        completion(TarloError::illegalState);
        return;
    }
    startRoundTrip(App2AppAuthType::auth, std::move(*clientId), std::nullopt,
                   std::move(completion));
}

void AuthManagerCore::sign(std::string query, CompletionHandler completion) {
    auto clientId = TarloApp::shared().clientId();
    if (!clientId) {
        completion(TarloError::illegalState);
        return;
    }
    startRoundTrip(App2AppAuthType::sign, std::move(*clientId), std::move(query),
                   std::move(completion));
}

void AuthManagerCore::startRoundTrip(App2AppAuthType type, std::string clientId,
                                     std::optional<std::string> query,
                                     CompletionHandler completion) {
    // A round trip the user cannot come back from is refused before anything is stored or
    // sent: the client id's first piece must be able to form a URL scheme.
    if (!redirectAddress()) {
        completion(TarloError::badParameters);
        return;
    }
    auto redirectURI = AuthManager::makeRedirectURI();
    auto shared = std::make_shared<const CompletionHandler>(std::move(completion));
    {
        std::lock_guard lock(mutex_);
        completion_ = shared;  // an earlier completion is dropped without a call
        currentState_ = type == App2AppAuthType::auth ? AuthManagerState::prepareLogin
                                                      : AuthManagerState::prepareSign;
    }
    makeProvider()->requestPrepare(
        std::move(clientId), type, nullptr,
        [self = shared_from_this(), type, shared, redirectURI = std::move(redirectURI),
         query = std::move(query)](Result<PrepareReponse> answer) mutable {
            if (!answer.ok()) {
                // Only this round trip's own completion is cleared: a later round trip keeps
                // its own. It is cleared before the caller hears of the failure, so a round trip
                // the caller starts from inside its completion keeps its own too.
                {
                    std::lock_guard lock(self->mutex_);
                    if (self->completion_ == shared) {
                        self->completion_.reset();
                    }
                }
                (*shared)(AuthManager::mapError(answer.error()));
                return;
            }
            self->handOffToWallet(type, answer.value().requestId(), std::move(redirectURI),
                                  std::move(query), shared);
        });
}

void AuthManagerCore::handOffToWallet(App2AppAuthType type, std::string requestId,
                                      std::string redirectURI, std::optional<std::string> query,
                                      const SharedCompletion& completion) {
    std::vector<platform::URLQueryItem> items{{"request_id", requestId},
                                              {"redirect_uri", std::move(redirectURI)}};
    if (type == App2AppAuthType::sign) {
        items.push_back({"query", query.value_or("")});
    }
    const platform::URL installPage = TarloApp::shared().iosInstallURL();
    std::string path(toString(type));
    {
        std::lock_guard lock(mutex_);
        requestId_ = std::move(requestId);
        currentState_ = type == App2AppAuthType::auth ? AuthManagerState::requestLogin
                                                      : AuthManagerState::requestSign;
    }
    addObserver();
    platform::MainQueue::async([weak = weak_from_this(), completion, path = std::move(path),
                                items = std::move(items), installPage] {
        if (!openWallet(path, items, installPage)) {
            if (auto self = weak.lock()) {
                self->openerFailed(completion);
            }
        }
    });
}

void AuthManagerCore::openerFailed(const SharedCompletion& completion) {
    {
        std::lock_guard lock(mutex_);
        // Only the round trip that was handed off ends; a later one keeps waiting.
        if (completion_ != completion || !isWaiting(currentState_)) {
            return;
        }
        completion_.reset();
        currentState_ = AuthManagerState::none;
    }
    removeObserver();
    (*completion)(TarloError::unknown);
}

void AuthManagerCore::addObserver() {
    std::lock_guard lock(observerMutex_);
    if (observing_ || released_) {
        return;
    }
    observing_ = true;
    // Only a weak reference: a callback never keeps a dropped manager's core alive, and one
    // that finds it gone or released does nothing.
    std::weak_ptr<AuthManagerCore> weak = weak_from_this();
    platform::NotificationCenter::defaultCenter().addObserver(
        this, platform::applicationDidBecomeActiveNotification, [weak] {
            if (auto self = weak.lock(); self && !self->released_) {
                self->becameActive();
            }
        });
}

void AuthManagerCore::removeObserver() {
    std::lock_guard lock(observerMutex_);
    if (!observing_) {
        return;
    }
    observing_ = false;
    platform::NotificationCenter::defaultCenter().removeObserver(
        this, platform::applicationDidBecomeActiveNotification,
        platform::NotificationCenter::RunningCallbacks::doNotWaitFor);
}

void AuthManagerCore::release() {
    std::lock_guard lock(observerMutex_);
    released_ = true;
    observing_ = false;
    platform::NotificationCenter::defaultCenter().removeObserver(
        this, platform::applicationDidBecomeActiveNotification,
        platform::NotificationCenter::RunningCallbacks::doNotWaitFor);
}

void AuthManagerCore::requestAuthResult(CompletionHandler completion) {
    std::optional<std::string> requestId;
    {
        std::lock_guard lock(mutex_);
        currentState_ = currentState_ == AuthManagerState::requestLogin
                            ? AuthManagerState::requestLoginResult
                            : AuthManagerState::requestSignResult;
        requestId = requestId_;
    }
    auto clientId = TarloApp::shared().clientId();
    if (!clientId) {
        completion(TarloError::illegalState);
        return;
    }
    auto provider = makeProvider();
    if (!requestId) {
        return;  // nothing was registered: nothing is sent and the completion is not called
    }
    auto shared = std::make_shared<const CompletionHandler>(std::move(completion));
    provider->requestAuthResult(std::move(*requestId), *clientId,
                                [self = shared_from_this(), clientId = *clientId,
                                 shared](Result<AuthResultReponse> answer) {
                                    self->handleResult(std::move(answer), clientId, shared);
                                });
}

void AuthManagerCore::handleResult(Result<AuthResultReponse> result, const std::string& clientId,
                                   const SharedCompletion& completion) {
    if (!result.ok()) {
        const auto* apiError = result.error().apiError();
        if (apiError != nullptr && apiError->member() == APIError::Member::httpError &&
            apiError->status() == 404) {
            (*completion)(TarloError::userCanceled);
        } else {
            (*completion)(AuthManager::mapError(result.error()));
        }
    } else {
        const auto& record = result.value();
        bool loginResult = currentState() == AuthManagerState::requestLoginResult;
        if (record.status() == AuthResultStatus::confirm && loginResult) {
            if (record.result()) {
                exchangeCode(*record.result(), clientId, completion);
            } else {
                // A confirmed login without an authorization code has nothing to exchange.
                (*completion)(TarloError::unknown);
            }
        } else {
            (*completion)(success(record));
        }
    }
    {
        std::lock_guard lock(mutex_);
        currentState_ = AuthManagerState::none;
    }
    removeObserver();
}

void AuthManagerCore::exchangeCode(std::string code, std::string clientId,
                                   SharedCompletion completion) {
    auto provider = makeProvider();
    {
        std::lock_guard lock(mutex_);
        currentState_ = AuthManagerState::none;
    }
    removeObserver();
    provider->requestAuthToken(
        std::move(code), std::move(clientId),
        [self = shared_from_this(), completion](Result<TarloAuthToken> answer) {
            if (!answer.ok()) {
                (*completion)(answer.error());  // the APIError itself
                return;
            }
            {
                std::lock_guard lock(self->mutex_);
                self->authToken_ = answer.value();
            }
            (*completion)(success(answer.value()));
        });
}

void AuthManagerCore::requestUserInfo(CompletionHandler completion) {
    auto token = AuthManager::shared().authToken();
    if (!token) {
        completion(TarloError::illegalState);
        return;
    }
    fetchUserInfo(std::move(*token),
                  std::make_shared<const CompletionHandler>(std::move(completion)));
}

void AuthManagerCore::fetchUserInfo(TarloAuthToken token, SharedCompletion completion) {
    auto provider = makeProvider();
    {
        std::lock_guard lock(mutex_);
        currentState_ = AuthManagerState::none;
    }
    removeObserver();
    std::string accessToken = token.accessToken();
    provider->requestUserInfo(std::move(accessToken),
                              [self = shared_from_this(), token = std::move(token),
                               completion](Result<TarloUser> answer) {
                                  if (!answer.ok()) {
                                      (*completion)(AuthManager::mapError(answer.error()));
                                      return;
                                  }
                                  {
                                      std::lock_guard lock(self->mutex_);
                                      self->currentUser_ = answer.value();
                                      self->currentUser_->setAccessTokenInfo(token);
                                  }
                                  (*completion)(success(answer.value()));
                              });
}

std::optional<platform::URL> AuthManagerCore::redirectAddress() {
    auto clientId = TarloApp::shared().clientId();
    if (!clientId) {
        return std::nullopt;
    }
    // The piece that follows "tarlo" in the scheme. Without this check a piece such as "a://b"
    // would still make an address, with a host that is not the bundle identifier.
    const std::string_view piece = std::string_view(*clientId).substr(0, clientId->find('.'));
    if (!std::all_of(piece.begin(), piece.end(), isSchemeCharacter)) {
        return std::nullopt;
    }
    return platform::URL::make(AuthManager::makeRedirectURI());
}

bool AuthManagerCore::isReturnAddress(const platform::URL& url, const platform::URL& redirect) {
    // Both texts are normalised (the scheme in lower case, the path at least "/"), so the
    // authority ends where the path begins: a longer host, a port or user information differs.
    return equalIgnoringCase(schemeAndAuthority(url.absoluteString()),
                             schemeAndAuthority(redirect.absoluteString()));
}

bool AuthManagerCore::openURL(const platform::URL& url, bool onlyWhileWaiting) {
    auto redirect = redirectAddress();
    if (!redirect || !isReturnAddress(url, *redirect)) {
        return false;
    }
    SharedCompletion completion;
    {
        std::lock_guard lock(mutex_);
        if (!onlyWhileWaiting || isWaiting(currentState_)) {
            completion = completion_;
        }
    }
    if (completion) {
        requestAuthResult(*completion);
    }
    return true;
}

void AuthManagerCore::becameActive() {
    SharedCompletion completion;
    {
        std::lock_guard lock(mutex_);
        if (!isWaiting(currentState_)) {
            return;
        }
        completion = completion_;
    }
    if (completion) {
        (*completion)(TarloError::userCanceled);
    }
}

}  // namespace tarlo::detail
