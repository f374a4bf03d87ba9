// The C face of the words for users about an error.
#include <cstring>
#include <string>

#include "capi/handles.h"
#include "tarlo/core/user_message.h"

using namespace tarlo::capi;

namespace {

/// The error a TarloErrorInfo stands for, as far as its words depend on it: the domain, the
/// code, and the HTTP status of the REST failure behind it.
tarlo::Error errorOf(const TarloErrorInfo& info) {
    const auto status = info.httpStatus;
    const auto httpFailure = [status] {
        return tarlo::APIError::httpError(status, nullptr, std::nullopt);
    };
    if (info.domain != nullptr && std::strcmp(info.domain, TARLO_API_ERROR_DOMAIN) == 0) {
        switch (static_cast<tarlo::APIError::Member>(info.code)) {
            case tarlo::APIError::Member::transportError:
                return tarlo::APIError::transportError({});
            case tarlo::APIError::Member::httpError:
                return httpFailure();
            case tarlo::APIError::Member::parseError:
                return tarlo::APIError::parseError({});
            case tarlo::APIError::Member::unknownError:
                return tarlo::APIError::unknownError();
            case tarlo::APIError::Member::invalidData:
                return tarlo::APIError::invalidData();
        }
        return tarlo::APIError::unknownError();
    }
    if (info.domain != nullptr && std::strcmp(info.domain, TARLO_ERROR_DOMAIN) == 0 &&
        info.code >= 0 && info.code <= tarlo::code(tarlo::TarloError::timedOut)) {
        const auto code = static_cast<tarlo::TarloError>(info.code);
        return status > 0 ? tarlo::Error(code, tarlo::Error(httpFailure())) : tarlo::Error(code);
    }
    // Another domain (a token store's error) or a code that does not exist.
    return tarlo::Error(tarlo::TarloError::unknown);
}

}  // namespace

char* tarlo_error_user_message(const TarloErrorInfo* error) {
    return guarded<char*>(nullptr, [&]() -> char* {
        if (error == nullptr) {
            return nullptr;
        }
        return copyText(tarlo::userMessage(errorOf(*error)));
    });
}
