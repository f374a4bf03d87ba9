// Why a token store operation, or restoring a session from one, did not succeed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tarlo/export.h"

namespace tarlo {

/// The code of each case is its position, starting at 0 (the C face hands the number over).
enum class TokenStoreErrorCode : int {
    notFound = 0,       ///< nothing is stored for this client id and bundle id
    expired = 1,        ///< the stored token's lifetime has passed (the entry is removed)
    unavailable = 2,    ///< the store cannot be reached (no session bus, no Secret Service)
    locked = 3,         ///< the keyring is locked and was not unlocked (the user refused)
    corrupt = 4,        ///< the stored entry cannot be read as a session
    insecure = 5,       ///< a file or folder others can reach, or not owned by this user
    failed = 6,         ///< the store refused or failed the operation (disk full, I/O error, ...)
    notConfigured = 7,  ///< no client id is configured, so there is no entry to use
    superseded = 8,     ///< a login or log-out happened while the session was being restored
};

/// The error domain on the C face: "tarlo.TokenStoreError".
inline constexpr std::string_view kTokenStoreErrorDomain = "tarlo.TokenStoreError";

/// The case's name, e.g. "notFound".
TARLO_EXPORT std::string_view toString(TokenStoreErrorCode code);

/// A code and a message for a person ("no session bus: DBUS_SESSION_BUS_ADDRESS is not set").
/// The message never holds a token.
class TARLO_EXPORT TokenStoreError {
public:
    /// A failure of the kind `code`, with what happened in words.
    TokenStoreError(TokenStoreErrorCode code, std::string message)
        : code_(code), message_(std::move(message)) {}

    /// The kind of failure.
    TokenStoreErrorCode code() const { return code_; }
    /// What happened, in words.
    const std::string& message() const { return message_; }
    /// "TokenStoreError.unavailable (2): <message>".
    std::string description() const;

    /// Whether the error is of the kind `code`.
    friend bool operator==(const TokenStoreError& error, TokenStoreErrorCode code) {
        return error.code_ == code;
    }

private:
    TokenStoreErrorCode code_;
    std::string message_;
};

/// A value, or the TokenStoreError that prevented it.
template <class T>
class TokenStoreResult {
public:
    /// Success with `value`.
    TokenStoreResult(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    /// Failure with `error`.
    TokenStoreResult(TokenStoreError error)  // NOLINT
        : value_(std::in_place_index<1>, std::move(error)) {}

    /// Whether it is a success.
    bool ok() const { return value_.index() == 0; }
    /// Whether it is a success.
    explicit operator bool() const { return ok(); }
    /// The value; only on success.
    const T& value() const& { return std::get<0>(value_); }
    /// The value, moved out; only on success.
    T&& value() && { return std::get<0>(std::move(value_)); }
    /// The error; only on failure.
    const TokenStoreError& error() const { return std::get<1>(value_); }

private:
    std::variant<T, TokenStoreError> value_;
};

}  // namespace tarlo
