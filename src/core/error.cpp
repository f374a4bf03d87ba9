/*
 * Builds and describes the SDK's two kinds of errors. APIError is one of five REST failure kinds,
 * each made by its own factory, which records only the data that kind carries. Error holds either
 * a TarloError or an APIError in value_, together with an optional reason and an APIError cause.
 * domain, code and name follow whichever alternative value_ holds. httpStatus and description also
 * draw on cause(), which prefers an APIError held directly over the stored cause.
 */
#include "tarlo/core/error.h"

namespace tarlo {

APIError APIError::transportError(platform::TransportError error) {
    APIError result(Member::transportError);
    result.transport_ = std::move(error);
    return result;
}

APIError APIError::httpError(std::int64_t status,
                             std::shared_ptr<const platform::HTTPURLResponse> response,
                             std::optional<Data> data) {
    APIError result(Member::httpError);
    result.status_ = status;
    result.response_ = std::move(response);
    result.data_ = std::move(data);
    return result;
}

APIError APIError::parseError(Data data) {
    APIError result(Member::parseError);
    result.data_ = std::move(data);
    return result;
}

APIError APIError::unknownError() {
    return APIError(Member::unknownError);
}

APIError APIError::invalidData() {
    return APIError(Member::invalidData);
}

std::string_view toString(APIError::Member member) {
    switch (member) {
        case APIError::Member::transportError:
            return "transportError";
        case APIError::Member::httpError:
            return "httpError";
        case APIError::Member::parseError:
            return "parseError";
        case APIError::Member::unknownError:
            return "unknownError";
        case APIError::Member::invalidData:
            return "invalidData";
    }
    return "unknownError";
}

// Usable only on a temporary, so an excerpt can be chained onto a factory call.
APIError APIError::withBodyExcerpt(std::string excerpt) && {
    bodyExcerpt_ = std::move(excerpt);
    return std::move(*this);
}

std::string APIError::description() const {
    std::string text(toString(member_));
    const auto body = [&] {
        // The excerpt wins over the size. With no excerpt and 12 bytes of data, this gives "; body
        // of 12 bytes".
        if (!bodyExcerpt_.empty()) {
            return "; body: " + bodyExcerpt_;
        }
        if (data_) {
            return "; body of " + std::to_string(data_->size()) + " bytes";
        }
        return std::string();
    };
    switch (member_) {
        case Member::transportError:
            text += ": " + (transport_ ? transport_->description : std::string("(no message)"));
            break;
        case Member::httpError:
            // For example, status 500 with the excerpt "oops" reads "httpError: HTTP status 500;
            // body: oops".
            text += ": HTTP status " + std::to_string(status_.value_or(0)) + body();
            break;
        case Member::parseError:
            text += ": the body is not the expected record" + body();
            break;
        case Member::unknownError:
            text += ": no HTTP response";
            break;
        case Member::invalidData:
            text += ": no body";
            break;
    }
    return text;
}

// The chain is flattened to one APIError. If the cause holds an APIError itself, a copy becomes
// the cause; otherwise the cause's own cause is kept, so Error(x, Error(y, http 404)) still has
// status 404.
Error::Error(TarloError error, const Error& cause) : value_(error), reason_(cause.reason_) {
    if (const auto* api = cause.apiError()) {
        cause_ = std::make_shared<const APIError>(*api);
    } else {
        cause_ = cause.cause_;
    }
}

Error::Error(TarloError error, std::string reason) : value_(error), reason_(std::move(reason)) {}

const APIError* Error::cause() const {
    // An Error that is itself an APIError is its own cause.
    if (const auto* api = apiError()) {
        return api;
    }
    return cause_.get();
}

std::optional<std::int64_t> Error::httpStatus() const {
    const auto* api = cause();
    // No value when neither the held error nor the cause is an APIError.
    return api != nullptr ? api->status() : std::nullopt;
}

std::optional<TarloError> Error::tarloError() const {
    if (auto* error = std::get_if<TarloError>(&value_)) {
        return *error;
    }
    return std::nullopt;
}

std::string_view Error::domain() const {
    // Any APIError alternative reports the API domain.
    return std::holds_alternative<TarloError>(value_) ? kTarloErrorDomain : kAPIErrorDomain;
}

int Error::code() const {
    if (auto* error = std::get_if<TarloError>(&value_)) {
        return tarlo::code(*error);
    }
    return std::get<APIError>(value_).code();
}

std::string Error::name() const {
    if (auto* error = std::get_if<TarloError>(&value_)) {
        return "TarloError." + std::string(toString(*error)) + " (" + std::to_string(code()) + ")";
    }
    return "APIError." + std::string(toString(std::get<APIError>(value_).member())) + " (" +
           std::to_string(code()) + ")";
}

std::string Error::description() const {
    std::string text = name();
    std::string why = reason_;
    if (const auto* api = cause()) {
        // The reason comes first and the API description follows, joined by "; " when both exist.
        why += (why.empty() ? "" : "; ") + api->description();
    }
    if (!why.empty()) {
        // With no reason and no API cause, the description is just the name.
        text += ": " + why;
    }
    return text;
}

}  // namespace tarlo
