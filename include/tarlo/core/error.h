// The error value of every failed operation: a TarloError or an APIError, with its cause.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tarlo/core/api_error.h"
#include "tarlo/core/tarlo_error.h"
#include "tarlo/export.h"

namespace tarlo {

/// A failure as a host receives it: a TarloError (domain "tarlo.TarloError") or an APIError
/// (domain "tarlo.APIError"). A TarloError that the library made from a REST failure keeps that
/// failure as its cause, and one the library knows more about carries a reason in words, so
/// description() can say why. A value; cheap to copy.
class TARLO_EXPORT Error {
public:
    /// A failure of the library itself.
    Error(TarloError error) : value_(error) {}  // NOLINT: implicit on purpose
    /// A failure of the wallet service's REST API.
    Error(APIError error) : value_(std::move(error)) {}  // NOLINT: implicit on purpose
    /// `error`, made from `cause`: keeps the cause's REST failure and reason.
    Error(TarloError error, const Error& cause);
    /// `error` with the reason in words, e.g. "no client id is configured".
    Error(TarloError error, std::string reason);

    /// The TarloError, when this is one.
    std::optional<TarloError> tarloError() const;
    /// The APIError, when this is one.
    const APIError* apiError() const { return std::get_if<APIError>(&value_); }
    /// The REST failure behind this error: the APIError itself, or the one a TarloError was
    /// made from (its HTTP status, body excerpt or transport message). Null when there is none.
    const APIError* cause() const;
    /// Why, in words, when the library knows more than the code; empty otherwise.
    const std::string& reason() const { return reason_; }
    /// The HTTP status of the REST failure behind this error, when it was one.
    std::optional<std::int64_t> httpStatus() const;

    /// "tarlo.TarloError" or "tarlo.APIError".
    std::string_view domain() const;
    /// The TarloError's code, or the APIError member's position.
    int code() const;
    /// The name and code alone, e.g. "TarloError.userCanceled (4)", "APIError.httpError (1)".
    std::string name() const;
    /// The name and code, then why when that is known, e.g. "TarloError.networkError (6):
    /// transportError: Couldn't connect to server: ..." or "TarloError.unknown (1): httpError:
    /// HTTP status 500; body: ...". Secrets never appear in it.
    std::string description() const;

    /// Whether the error is the library's failure `other`.
    friend bool operator==(const Error& error, TarloError other) {
        return error.tarloError() == other;
    }

private:
    std::variant<TarloError, APIError> value_;
    std::shared_ptr<const APIError> cause_;  // for a TarloError made from a REST failure
    std::string reason_;
};

}  // namespace tarlo
