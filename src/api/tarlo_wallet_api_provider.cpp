/*
 * Sends the wallet service's REST calls and turns each answer into a typed record or an error.
 * Each public request method builds an AuthV2 endpoint and hands it to send, which builds the URL
 * request, traces it and starts a task on the session. When the answer arrives, responseHandler
 * traces it and checks, in order, transport error, missing data, non-HTTP response, status and
 * JSON decoding. Every path through send and responseHandler calls the completion once.
 */
#include "tarlo/api/tarlo_wallet_api_provider.h"

#include "api/body_excerpt.h"
#include "api/trace.h"
#include "tarlo/api/auth_v2.h"
#include "tarlo/core/json_value.h"
#include "tarlo/sign/doc_requiring_sign.h"

namespace tarlo {

// Providers exist only as shared_ptr owners because send calls shared_from_this(), which needs an
// owning shared_ptr to already exist.
std::shared_ptr<TarloWalletAPIProvider> TarloWalletAPIProvider::make(
    std::shared_ptr<platform::URLSession> session) {
    return std::shared_ptr<TarloWalletAPIProvider>(new TarloWalletAPIProvider(std::move(session)));
}

// The checks run from the most basic failure to the most specific, and each ends with one
// completion call and a return. A transport error wins even when some data arrived, and a body is
// decoded only for a 2xx HTTP answer.
template <class Record>
void TarloWalletAPIProvider::responseHandler(
    const std::optional<Data>& data, const std::shared_ptr<const platform::URLResponse>& response,
    const std::optional<platform::TransportError>& error, const Completion<Record>& completion) {
    trace::printResponse(response, data, error);
    if (error) {
        completion(APIError::transportError(*error));
        return;
    }
    // Only absent data fails here; present but empty data goes on to the status check and
    // decoding.
    if (!data) {
        completion(APIError::invalidData());
        return;
    }
    // A response that is not an HTTP response has no status code to judge, so it is reported as an
    // unknown error.
    auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    if (!http) {
        completion(APIError::unknownError());
        return;
    }
    auto status = http->statusCode();
    // Any status outside 200–299 is an HTTP error, 304 and 404 alike. The error keeps the response
    // and data and carries a short, redacted excerpt of the body for the message.
    if (status < 200 || status > 299) {
        completion(APIError::httpError(status, std::move(http), data)
                       .withBodyExcerpt(api::bodyExcerpt(*data)));
        return;
    }
    // The whole body is decoded as the record type. A 2xx answer whose body is not that record is
    // a parse error, again with a body excerpt.
    auto record = decodeJSON<Record>(
        std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!record) {
        completion(APIError::parseError(*data).withBodyExcerpt(api::bodyExcerpt(*data)));
        return;
    }
    completion(std::move(*record));
}

// When the endpoint cannot build a request, the completion is called before send returns, and the
// returned task is null. Otherwise the task has already been started when it is returned.
template <class Record>
TarloWalletAPIProvider::Task TarloWalletAPIProvider::send(const AuthV2& endpoint,
                                                          Completion<Record> completion) {
    auto request = endpoint.request();
    if (!request) {
        completion(Error(TarloError::badParameters,
                         "no request could be built: the library has no usable base address"));
        return nullptr;
    }
    trace::pirntRequest(*request);
    // The handler captures a shared_ptr to this provider, so the provider stays alive while the
    // session holds the handler, even if the caller drops its own reference.
    auto task = AuthV2::makeTask(
        *session_, std::move(*request),
        [self = shared_from_this(), completion = std::move(completion)](
            std::optional<Data> data, std::shared_ptr<const platform::URLResponse> response,
            std::optional<platform::TransportError> error) {
            responseHandler<Record>(data, response, error, completion);
        });
    task->resume();
    return task;
}

// Each request method only picks the AuthV2 endpoint and the record type, so send's Record is
// deduced from the completion.
TarloWalletAPIProvider::Task TarloWalletAPIProvider::requestPrepare(
    std::string clientId, App2AppAuthType type, std::shared_ptr<const DocRequiringSign> document,
    Completion<PrepareReponse> completion) {
    return send(AuthV2::prepare(std::move(clientId), type, std::move(document)),
                std::move(completion));
}

TarloWalletAPIProvider::Task TarloWalletAPIProvider::requestPrepareSign(
    std::string clientId, App2AppAuthType type, std::optional<std::string> jwt,
    Completion<PrepareReponse> completion) {
    return send(AuthV2::prepareSign(std::move(clientId), type, std::move(jwt)),
                std::move(completion));
}

TarloWalletAPIProvider::Task TarloWalletAPIProvider::requestAuthResult(
    std::string requestId, std::string clientId, Completion<AuthResultReponse> completion) {
    return send(AuthV2::getResult(std::move(requestId), std::move(clientId)),
                std::move(completion));
}

TarloWalletAPIProvider::Task TarloWalletAPIProvider::requestAuthToken(
    std::string authorizationCode, std::string clientId, Completion<TarloAuthToken> completion) {
    return send(AuthV2::getAuthToken(std::move(authorizationCode), std::move(clientId)),
                std::move(completion));
}

TarloWalletAPIProvider::Task TarloWalletAPIProvider::requestUserInfo(
    std::string accessToken, Completion<TarloUser> completion) {
    return send(AuthV2::getAccount(std::move(accessToken)), std::move(completion));
}

// The template is defined in this file only, so it is instantiated here for each record type the
// request methods use, and those instantiations are exported.
template TARLO_EXPORT void TarloWalletAPIProvider::responseHandler<PrepareReponse>(
    const std::optional<Data>&, const std::shared_ptr<const platform::URLResponse>&,
    const std::optional<platform::TransportError>&, const Completion<PrepareReponse>&);
template TARLO_EXPORT void TarloWalletAPIProvider::responseHandler<AuthResultReponse>(
    const std::optional<Data>&, const std::shared_ptr<const platform::URLResponse>&,
    const std::optional<platform::TransportError>&, const Completion<AuthResultReponse>&);
template TARLO_EXPORT void TarloWalletAPIProvider::responseHandler<TarloAuthToken>(
    const std::optional<Data>&, const std::shared_ptr<const platform::URLResponse>&,
    const std::optional<platform::TransportError>&, const Completion<TarloAuthToken>&);
template TARLO_EXPORT void TarloWalletAPIProvider::responseHandler<TarloUser>(
    const std::optional<Data>&, const std::shared_ptr<const platform::URLResponse>&,
    const std::optional<platform::TransportError>&, const Completion<TarloUser>&);

}  // namespace tarlo
