// The wallet service's REST endpoints, and the HTTP request of each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarlo/api/app2app_auth_type.h"
#include "tarlo/api/http_method.h"
#include "tarlo/export.h"
#include "tarlo/platform/url.h"
#include "tarlo/platform/url_session.h"

namespace tarlo {

class DocRequiringSign;

/// One call to the wallet service, built by the caller for one request. An immutable value;
/// every member below is computed anew on each read and may be read from any thread.
class TARLO_EXPORT AuthV2 {
public:
    /// POST /api/v2/a2a/prepare: registers a login or a signing by query.
    struct Prepare {
        std::string clientId;  ///< The host's client id, sent as "client_id".
        App2AppAuthType type;  ///< What the request is for, sent as "type".
        /// Sent as a JSON object under "data" when present; only read.
        std::shared_ptr<const DocRequiringSign> document;
    };
    /// POST /api/v2/a2a/prepare: registers a signing with items.
    struct PrepareSign {
        std::string clientId;  ///< The host's client id, sent as "client_id".
        App2AppAuthType type;  ///< What the request is for, sent as "type".
        /// A compact JWT, sent as a JSON string under "data" when present.
        std::optional<std::string> jwt;
    };
    /// GET /api/v2/a2a/result: the outcome of a registered request.
    struct GetResult {
        std::string requestId;  ///< The id the service gave the request, sent as "request_id".
        std::string clientId;   ///< The host's client id, sent as "client_id".
    };
    /// POST /api/v2/oauth/token: trades a login's authorization code for a token.
    struct GetAuthToken {
        std::string authorizationCode;  ///< The code of the approved login.
        std::string clientId;           ///< The host's client id.
    };
    /// GET /api/v2/oauth/userinfo: the account of a token.
    struct GetAccount {
        std::string accessToken;  ///< Sent as "Authorization: Bearer <token>".
    };
    /// The endpoint of a call, with what its request carries.
    using Endpoint = std::variant<Prepare, PrepareSign, GetResult, GetAuthToken, GetAccount>;

    ///@{
    /// A call of the endpoint of the same name, with its arguments (see the endpoint's struct).
    static AuthV2 prepare(std::string clientId, App2AppAuthType type,
                          std::shared_ptr<const DocRequiringSign> document = nullptr);
    static AuthV2 prepareSign(std::string clientId, App2AppAuthType type,
                              std::optional<std::string> jwt = std::nullopt);
    static AuthV2 getResult(std::string requestId, std::string clientId);
    static AuthV2 getAuthToken(std::string authorizationCode, std::string clientId);
    static AuthV2 getAccount(std::string accessToken);
    ///@}

    /// The endpoint and its arguments.
    const Endpoint& endpoint() const { return endpoint_; }

    /// POST for prepare, prepareSign and getAuthToken; GET for getResult and getAccount.
    HTTPMethod method() const;
    /// The configured REST base address (TarloApp::shared().currentBaseURL()).
    std::optional<std::string> baseURL() const;
    /// "/api/v2/a2a/prepare", "/api/v2/a2a/result", "/api/v2/oauth/token" or
    /// "/api/v2/oauth/userinfo".
    std::string path() const;
    /// The query items: "request_id" then "client_id" for getResult, none for the others.
    std::vector<platform::URLQueryItem> params() const;
    /// The base address with its path replaced by path() and its query by params(); no value
    /// when the library has no base address or it does not parse.
    std::optional<platform::URL> url() const;
    /// The complete request: url(), a 60 s timeout, "Content-Type: application/json;
    /// charset=utf-8", "X-Bundle-ID" when the main bundle has an identifier, the method, and the
    /// endpoint's body or "Authorization" header. No value when url() has none, or when a text
    /// of the body is not valid UTF-8 (JSON cannot hold it; a document that cannot be written
    /// is sent as an empty object, as its dictionary() is empty).
    std::optional<platform::URLRequest> request() const;

    /// A data task for the request on the session, not started.
    static std::shared_ptr<platform::URLSessionDataTask> makeTask(
        platform::URLSession& session, platform::URLRequest request,
        platform::DataTaskCompletion completion);

private:
    explicit AuthV2(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    Endpoint endpoint_;
};

}  // namespace tarlo
