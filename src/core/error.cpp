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

std::string APIError::description() const {
    std::string text(toString(member_));
    if (transport_) {
        text += "(" + transport_->description + ")";
    } else if (status_) {
        text += "(" + std::to_string(*status_) + ")";
    } else if (member_ == Member::parseError && data_) {
        text += "(" + std::to_string(data_->size()) + " bytes)";
    }
    return text;
}

std::optional<TarloError> Error::tarloError() const {
    if (auto* error = std::get_if<TarloError>(&value_)) {
        return *error;
    }
    return std::nullopt;
}

std::string_view Error::domain() const {
    return std::holds_alternative<TarloError>(value_) ? kTarloErrorDomain : kAPIErrorDomain;
}

int Error::code() const {
    if (auto* error = std::get_if<TarloError>(&value_)) {
        return tarlo::code(*error);
    }
    return std::get<APIError>(value_).code();
}

std::string Error::description() const {
    if (auto* error = std::get_if<TarloError>(&value_)) {
        return "TarloError." + std::string(toString(*error)) + " (" + std::to_string(code()) + ")";
    }
    return "APIError." + std::get<APIError>(value_).description();
}

}  // namespace tarlo
