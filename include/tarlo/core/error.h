// The error value of every failed operation: a TarloError or an APIError.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "tarlo/core/api_error.h"
#include "tarlo/core/tarlo_error.h"
#include "tarlo/export.h"

namespace tarlo {

class TARLO_EXPORT Error {
public:
    Error(TarloError error) : value_(error) {}           // NOLINT: implicit on purpose
    Error(APIError error) : value_(std::move(error)) {}  // NOLINT: implicit on purpose

    /// The TarloError, when this is one.
    std::optional<TarloError> tarloError() const;
    /// The APIError, when this is one.
    const APIError* apiError() const { return std::get_if<APIError>(&value_); }

    /// "tarlo.TarloError" or "tarlo.APIError".
    std::string_view domain() const;
    /// The TarloError's code, or the APIError member's position.
    int code() const;
    /// A readable description, e.g. "TarloError.userCanceled (4)".
    std::string description() const;

    friend bool operator==(const Error& error, TarloError other) {
        return error.tarloError() == other;
    }

private:
    std::variant<TarloError, APIError> value_;
};

}  // namespace tarlo
