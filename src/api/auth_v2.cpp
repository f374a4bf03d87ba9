/*
 * Builds the HTTP requests for the library's app-to-app authentication calls. An AuthV2 holds one
 * endpoint alternative in a variant: prepare, prepare-sign, result lookup, token exchange or
 * account fetch. method(), path() and params() each pick their answer by visiting that variant,
 * and url() joins them onto the base address taken from TarloApp. request() then adds headers and
 * a JSON body. If any step cannot produce its piece (no base URL, address components that cannot
 * be made, or a body the writer rejects), request() returns no value. makeTask hands a finished
 * request to a URL session.
 */
#include "tarlo/api/auth_v2.h"

#include "tarlo/config/tarlo_app.h"
#include "tarlo/core/json.h"
#include "tarlo/core/json_value.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/sign/doc_requiring_sign.h"

namespace tarlo {

namespace {

// Overloaded merges several lambdas into one visitor, so std::visit calls the lambda whose
// parameter matches the stored alternative; the deduction guide below lets it be built straight
// from lambdas.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Timeout in seconds given to every URLRequest that request() builds.
constexpr double kRequestTimeoutSeconds = 60.0;

// A body holding a text that JSON cannot hold (not valid UTF-8) is not written: no value.
std::optional<Data> prepareBody(const std::string& clientId, App2AppAuthType type,
                                const std::function<void(JSONWriter&)>& writeData) {
    // The body is an object with "client_id" and "type" (written as rawValue(type)), plus "data"
    // only when writeData is set, so a Prepare without a document sends just the first two fields.
    std::string body;
    JSONWriter writer(body);
    writer.beginObject();
    writer.field("client_id", clientId);
    writer.field("type", rawValue(type));
    if (writeData) {
        writer.key("data");
        writeData(writer);
    }
    writer.endObject();
    // ok() is false when a text could not be written; the caller treats the missing value as a
    // failed request.
    if (!writer.ok()) {
        return std::nullopt;
    }
    return Data(body.begin(), body.end());
}

// The token exchange body has fixed "client_secret" and "grant_type" fields beside the client id
// and authorization code.
std::optional<Data> tokenBody(const AuthV2::GetAuthToken& token) {
    std::string body;
    JSONWriter writer(body);
    writer.beginObject();
    writer.field("client_id", token.clientId);
    writer.field("client_secret", "");
    writer.field("code", token.authorizationCode);
    writer.field("grant_type", "code");
    writer.endObject();
    if (!writer.ok()) {
        return std::nullopt;
    }
    return Data(body.begin(), body.end());
}

}  // namespace

AuthV2 AuthV2::prepare(std::string clientId, App2AppAuthType type,
                       std::shared_ptr<const DocRequiringSign> document) {
    return AuthV2(Prepare{std::move(clientId), type, std::move(document)});
}

AuthV2 AuthV2::prepareSign(std::string clientId, App2AppAuthType type,
                           std::optional<std::string> jwt) {
    return AuthV2(PrepareSign{std::move(clientId), type, std::move(jwt)});
}

AuthV2 AuthV2::getResult(std::string requestId, std::string clientId) {
    return AuthV2(GetResult{std::move(requestId), std::move(clientId)});
}

AuthV2 AuthV2::getAuthToken(std::string authorizationCode, std::string clientId) {
    return AuthV2(GetAuthToken{std::move(authorizationCode), std::move(clientId)});
}

AuthV2 AuthV2::getAccount(std::string accessToken) {
    return AuthV2(GetAccount{std::move(accessToken)});
}

// GetResult and GetAccount use GET; the generic lambda gives POST to Prepare, PrepareSign and
// GetAuthToken.
HTTPMethod AuthV2::method() const {
    return std::visit(Overloaded{[](const GetResult&) { return HTTPMethod::get; },
                                 [](const GetAccount&) { return HTTPMethod::get; },
                                 [](const auto&) { return HTTPMethod::post; }},
                      endpoint_);
}

std::optional<std::string> AuthV2::baseURL() const {
    return TarloApp::shared().currentBaseURL();
}

std::string AuthV2::path() const {
    // Prepare and PrepareSign share one path and differ only in what the body's "data" holds.
    return std::visit(Overloaded{[](const Prepare&) { return "/api/v2/a2a/prepare"; },
                                 [](const PrepareSign&) { return "/api/v2/a2a/prepare"; },
                                 [](const GetResult&) { return "/api/v2/a2a/result"; },
                                 [](const GetAuthToken&) { return "/api/v2/oauth/token"; },
                                 [](const GetAccount&) { return "/api/v2/oauth/userinfo"; }},
                      endpoint_);
}

// Only GetResult carries query items; every other endpoint gets an empty list, so the URL has no
// query.
std::vector<platform::URLQueryItem> AuthV2::params() const {
    if (const auto* result = std::get_if<GetResult>(&endpoint_)) {
        return {{"request_id", result->requestId}, {"client_id", result->clientId}};
    }
    return {};
}

std::optional<platform::URL> AuthV2::url() const {
    // The base is read from the shared app at each call, so the URL follows whatever configuration
    // is current when the request is built.
    auto base = baseURL();
    if (!base) {
        return std::nullopt;
    }
    auto components = platform::URLComponents::make(*base);
    if (!components) {
        return std::nullopt;
    }
    components->setPath(path());
    components->setQueryItems(params());
    return components->url();
}

std::optional<platform::URLRequest> AuthV2::request() const {
    auto address = url();
    if (!address) {
        return std::nullopt;
    }
    platform::URLRequest request(std::move(*address),
                                 platform::URLRequestCachePolicy::useProtocolCachePolicy,
                                 kRequestTimeoutSeconds);
    request.setValue("application/json; charset=utf-8", "Content-Type");
    request.httpMethod = std::string(rawValue(method()));
    // X-Bundle-ID is added only when the main bundle reports an identifier.
    if (auto identifier = platform::Bundle::main()->bundleIdentifier()) {
        request.addValue(*identifier, "X-Bundle-ID");
    }
    // written starts true so that endpoints which set no body (GetResult, GetAccount) still
    // succeed; setBody clears it when the body builder returned no value.
    bool written = true;
    auto setBody = [&](std::optional<Data> body) {
        written = body.has_value();
        request.httpBody = std::move(body);
    };
    // writeData captures prepare by reference, which is safe because prepareBody calls it at once
    // within this same visit.
    std::visit(Overloaded{[&](const Prepare& prepare) {
                              std::function<void(JSONWriter&)> writeData;
                              if (prepare.document) {
                                  // The document travels as a JSON object; one that cannot be
                                  // written or read back as an object is sent as an empty object.
                                  writeData = [&](JSONWriter& writer) {
                                      writer.value(dictionary(*prepare.document));
                                  };
                              }
                              setBody(prepareBody(prepare.clientId, prepare.type, writeData));
                          },
                          [&](const PrepareSign& prepare) {
                              std::function<void(JSONWriter&)> writeData;
                              if (prepare.jwt) {
                                  // The JWT goes under "data" as a JSON string rather than an
                                  // object.
                                  writeData = [&](JSONWriter& writer) {
                                      writer.value(*prepare.jwt);
                                  };
                              }
                              setBody(prepareBody(prepare.clientId, prepare.type, writeData));
                          },
                          [&](const GetResult&) {},
                          [&](const GetAuthToken& token) { setBody(tokenBody(token)); },
                          [&](const GetAccount& account) {
                              // GetAccount sends no body; its access token travels only in this
                              // Bearer header.
                              request.setValue("Bearer " + account.accessToken, "Authorization");
                          }},
               endpoint_);
    if (!written) {
        return std::nullopt;
    }
    return request;
}

std::shared_ptr<platform::URLSessionDataTask> AuthV2::makeTask(
    platform::URLSession& session, platform::URLRequest request,
    platform::DataTaskCompletion completion) {
    // The request and completion are passed to the session unchanged; when the task runs and when
    // completion is called depends on the session.
    return session.dataTask(std::move(request), std::move(completion));
}

}  // namespace tarlo
