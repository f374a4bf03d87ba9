// The REST client for the wallet service: one call per endpoint.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarlo/api/app2app_auth_type.h"
#include "tarlo/core/result.h"
#include "tarlo/export.h"
#include "tarlo/platform/url_session.h"
#include "tarlo/records/auth_result_reponse.h"
#include "tarlo/records/prepare_reponse.h"
#include "tarlo/records/tarlo_auth_token.h"
#include "tarlo/records/tarlo_user.h"

namespace tarlo {

class DocRequiringSign;

/// Makes the wallet service's calls on one URL session.
///
/// Every call completes exactly once. When no request can be built (the library has no usable
/// base address) the completion gets TarloError::badParameters at once, on the calling thread,
/// before the call returns, and nothing is printed or sent. Every other outcome arrives on the
/// session's callback thread: the record, or an APIError. A call keeps the provider and the
/// completion alive until the answer has been delivered, so the provider may be dropped right
/// after a call. Calls may be made from any thread.
///
/// Each call returns its data task, already resumed (null when it failed before anything was
/// sent): cancelling it (URLSessionDataTask::cancel) ends the call at once with a transport
/// error whose description starts with "cancelled", still exactly once. Keeping the task is not
/// needed for the call to run to its end.
class TARLO_EXPORT TarloWalletAPIProvider
    : public std::enable_shared_from_this<TarloWalletAPIProvider> {
public:
    template <class Record>
    /// Called once with the call's outcome, on the session's callback thread (or, for a failure
    /// found before anything is sent, on the caller's thread before the call returns).
    using Completion = std::function<void(Result<Record>)>;
    /// The data task of a call; null when the call failed before anything was sent.
    using Task = std::shared_ptr<platform::URLSessionDataTask>;

    /// A provider on the given session (the process-wide shared session by default).
    static std::shared_ptr<TarloWalletAPIProvider> make(
        std::shared_ptr<platform::URLSession> session = platform::URLSession::shared());

    /// The session the calls go through.
    const std::shared_ptr<platform::URLSession>& session() const { return session_; }

    /// POST /api/v2/a2a/prepare with the client id, the type and, when given, the document.
    Task requestPrepare(std::string clientId, App2AppAuthType type,
                        std::shared_ptr<const DocRequiringSign> document,
                        Completion<PrepareReponse> completion);
    /// The same without a document.
    Task requestPrepare(std::string clientId, App2AppAuthType type,
                        Completion<PrepareReponse> completion) {
        return requestPrepare(std::move(clientId), type, nullptr, std::move(completion));
    }
    /// POST /api/v2/a2a/prepare with the client id, the type and, when given, the JWT.
    Task requestPrepareSign(std::string clientId, App2AppAuthType type,
                            std::optional<std::string> jwt, Completion<PrepareReponse> completion);
    /// GET /api/v2/a2a/result?request_id=...&client_id=...
    Task requestAuthResult(std::string requestId, std::string clientId,
                           Completion<AuthResultReponse> completion);
    /// POST /api/v2/oauth/token exchanging the authorization code.
    Task requestAuthToken(std::string authorizationCode, std::string clientId,
                          Completion<TarloAuthToken> completion);
    /// GET /api/v2/oauth/userinfo with the access token as bearer.
    Task requestUserInfo(std::string accessToken, Completion<TarloUser> completion);

    /// Turns what the session delivered into the record or an APIError, and calls `completion`
    /// once, before returning, on the calling thread. Rules, first match wins: a transport
    /// error; no body (invalidData); no HTTP response (unknownError); a status outside
    /// 200...299 (httpError, the body unread); a body that is not the record (parseError).
    /// The answer is traced first.
    template <class Record>
    static void responseHandler(const std::optional<Data>& data,
                                const std::shared_ptr<const platform::URLResponse>& response,
                                const std::optional<platform::TransportError>& error,
                                const Completion<Record>& completion);

private:
    explicit TarloWalletAPIProvider(std::shared_ptr<platform::URLSession> session)
        : session_(std::move(session)) {}

    template <class Record>
    Task send(const class AuthV2& endpoint, Completion<Record> completion);

    const std::shared_ptr<platform::URLSession> session_;
};

}  // namespace tarlo
