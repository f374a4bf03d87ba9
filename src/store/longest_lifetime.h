// The longest lifetime the library acts on: a token's or a wallet registration's "expires_in"
// is a number from the service, and one past this is not a lifetime any service gives.
#pragma once

namespace tarlo::detail {

/// A year and a day, in seconds. Small enough that any instant within it of now, in the clock's
/// nanoseconds, and any count of its seconds fit a 64-bit integer.
inline constexpr double kLongestLifetimeSeconds = 366.0 * 24 * 3600;

}  // namespace tarlo::detail
