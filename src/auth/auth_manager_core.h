// The state and flows of an AuthManager. The core is shared with the answers under way, so a
// manager dropped by its owner still handles them safely.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarlo/api/app2app_auth_type.h"
#include "tarlo/api/tarlo_wallet_api_provider.h"
#include "tarlo/auth/auth_manager.h"

namespace tarlo::detail {

class AuthManagerCore : public std::enable_shared_from_this<AuthManagerCore> {
public:
    std::optional<TarloUser> currentUser() const;
    std::optional<TarloAuthToken> authToken() const;
    std::optional<std::string> requestId() const;
    AuthManagerState currentState() const;
    bool hasCompletion() const;

    void logOut();

    /// The session of every REST call (the shared session unless the host gave one).
    void setURLSession(std::shared_ptr<platform::URLSession> session);
    std::shared_ptr<platform::URLSession> urlSession() const;

    void logIn(CompletionHandler completion);
    void sign(std::string query, CompletionHandler completion);
    void requestAuthResult(CompletionHandler completion);
    void requestUserInfo(CompletionHandler completion);

    /// The open-URL test and resumption shared by the entry points.
    bool openURL(const platform::URL& url, bool onlyWhileWaiting);
    void becameActive();

    /// The owning manager is going away: ends the became-active registration for good. Never
    /// waits for a became-active callback running on another thread; one that has not reached
    /// the completion yet does nothing.
    void release();

    /// The address the wallet sends the user back to, or no value when none can be made (no
    /// client id; a first piece of the client id that cannot be part of a URL scheme).
    static std::optional<platform::URL> redirectAddress();
    /// Whether `url` is the redirect URI coming back: the same scheme and authority, without
    /// regard to case. The path, query and fragment are the wallet's own.
    static bool isReturnAddress(const platform::URL& url, const platform::URL& redirect);

private:
    using SharedCompletion = std::shared_ptr<const CompletionHandler>;

    /// Starts a round trip: stores the completion, sets the prepare state and sends the prepare
    /// request. `query` is present for a signing.
    void startRoundTrip(App2AppAuthType type, std::string clientId,
                        std::optional<std::string> query, CompletionHandler completion);
    void handOffToWallet(App2AppAuthType type, std::string requestId, std::string redirectURI,
                         std::optional<std::string> query, const SharedCompletion& completion);
    /// The opener could not be started for the round trip handed off with `completion`:
    /// unless another round trip has begun since, or the round trip went on to its result, it
    /// ends with TarloError unknown, on the main queue (nobody would ever come back to it).
    void openerFailed(const SharedCompletion& completion);
    void handleResult(Result<AuthResultReponse> result, const std::string& clientId,
                      const SharedCompletion& completion);
    void exchangeCode(std::string code, std::string clientId, SharedCompletion completion);
    void fetchUserInfo(TarloAuthToken token, SharedCompletion completion);
    std::shared_ptr<TarloWalletAPIProvider> makeProvider() const;
    /// Registers for became-active unless already registered: one registration whatever the
    /// number of hand-offs.
    void addObserver();
    /// Ends the became-active registration. Runs on the session's callback thread, so it never
    /// waits for a callback (host code) running on another thread.
    void removeObserver();
    SharedCompletion storedCompletion() const;

    // Guards the registration with the notification center (taken without mutex_, and only
    // around calls that never run host code).
    std::mutex observerMutex_;
    bool observing_ = false;
    std::atomic<bool> released_{false};

    mutable std::mutex mutex_;
    std::optional<TarloUser> currentUser_;
    std::optional<TarloAuthToken> authToken_;
    std::optional<std::string> requestId_;
    SharedCompletion completion_;
    AuthManagerState currentState_ = AuthManagerState::none;
    std::shared_ptr<platform::URLSession> session_;  // null: the shared session
};

}  // namespace tarlo::detail

namespace tarlo {

/// Read access to a manager's private fields, for the library's tests.
struct AuthManagerInspector {
    static detail::AuthManagerCore& core(const AuthManager& manager) { return *manager.core_; }
};

}  // namespace tarlo
