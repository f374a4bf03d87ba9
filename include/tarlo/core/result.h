// Result of an operation: success with a value, or failure with an Error.
#pragma once

#include <utility>
#include <variant>

#include "tarlo/core/error.h"

namespace tarlo {

/// The outcome of an operation: success with a value of type `T`, or failure with an Error. A
/// plain value; it converts implicitly from either, so an operation returns the one it has.
template <class T>
class Result {
public:
    ///@{
    /// Success with `value`, or failure with the error.
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
    Result(Error error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
    Result(TarloError error) : value_(std::in_place_index<1>, error) {}        // NOLINT: implicit
    Result(APIError error) : value_(std::in_place_index<1>, Error(std::move(error))) {}  // NOLINT
    ///@}

    /// Whether it is a success.
    bool ok() const { return value_.index() == 0; }
    /// Whether it is a success.
    explicit operator bool() const { return ok(); }

    ///@{
    /// The value; only on success.
    const T& value() const& { return std::get<0>(value_); }
    T& value() & { return std::get<0>(value_); }
    T&& value() && { return std::get<0>(std::move(value_)); }
    ///@}
    /// The error; only on failure.
    const Error& error() const { return std::get<1>(value_); }

private:
    std::variant<T, Error> value_;
};

}  // namespace tarlo
