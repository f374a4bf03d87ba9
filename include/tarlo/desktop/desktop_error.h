// What can go wrong when the library works with the desktop: the error value and the result of
// the desktop operations.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tarlo/export.h"

namespace tarlo::desktop {

/// The kind of a desktop failure. The numbers are those of the C face.
enum class DesktopErrorCode : int {
    notConfigured = 1,      ///< no client id or no bundle identifier is configured
    badScheme = 2,          ///< the redirect URI's scheme cannot be a URL scheme
    badIdentifier = 3,      ///< the bundle identifier cannot name a file
    badCommand = 4,         ///< the handler command cannot be written in a desktop entry
    toolMissing = 5,        ///< a desktop tool (xdg-mime) is not installed
    toolFailed = 6,         ///< a desktop tool ran and failed
    fileSystem = 7,         ///< a folder or a file could not be made, read or written
    unsafeFolder = 8,       ///< a folder that must be private to the user is not
    alreadyListening = 9,   ///< another process of this host already listens for redirects
    badAddress = 10,        ///< the address cannot be sent (too long, a line break, a NUL)
    noAnswer = 11,          ///< the listening process did not answer in time
    busy = 12,              ///< the listening process has too many addresses in hand
    wrongPeer = 13,         ///< the other end of the channel belongs to another user
    badConfiguration = 14,  ///< a setting given to configure() cannot work (the message names it)
};

/// The case's name, e.g. "toolMissing".
TARLO_EXPORT std::string_view toString(DesktopErrorCode code);

/// A failure: its kind and a sentence for people that names what failed and why.
class TARLO_EXPORT DesktopError {
public:
    /// A failure of the kind `code`, with what happened in words.
    DesktopError(DesktopErrorCode code, std::string message)
        : code_(code), message_(std::move(message)) {}

    /// The kind of failure.
    DesktopErrorCode code() const { return code_; }
    /// What happened, in words.
    const std::string& message() const { return message_; }

    /// "tarlo.DesktopError", the domain on the C face.
    static constexpr std::string_view domain() { return "tarlo.DesktopError"; }

private:
    DesktopErrorCode code_;
    std::string message_;
};

/// The outcome of a desktop operation: a value, or the DesktopError.
template <class T>
class DesktopResult {
public:
    /// Success with `value`.
    DesktopResult(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    /// Failure with `error`.
    DesktopResult(DesktopError error)  // NOLINT
        : value_(std::in_place_index<1>, std::move(error)) {}

    /// Whether it is a success.
    bool ok() const { return value_.index() == 0; }
    /// Whether it is a success.
    explicit operator bool() const { return ok(); }
    /// The value; only on success.
    const T& value() const& { return std::get<0>(value_); }
    /// The value; only on success.
    T& value() & { return std::get<0>(value_); }
    /// The value, moved out; only on success.
    T&& value() && { return std::get<0>(std::move(value_)); }
    /// The error; only on failure.
    const DesktopError& error() const { return std::get<1>(value_); }

private:
    std::variant<T, DesktopError> value_;
};

/// The success of an operation that has no value.
struct Done {};

}  // namespace tarlo::desktop
