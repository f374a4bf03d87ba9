// One round trip waiting for the wallet, as the journal of pending round trips keeps it: what a
// new process needs to ask the wallet service for the outcome, and nothing secret (no code,
// token, key or query text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarlo/api/app2app_auth_type.h"

namespace tarlo::detail {

struct PendingEntry {
    /// The bundle identifier whose journal holds the entry.
    std::string bundleId;
    std::string requestId;
    App2AppAuthType kind = App2AppAuthType::auth;
    std::string clientId;
    std::string redirectURI;
    /// When the wallet service registered the round trip, in seconds since the Unix epoch.
    std::int64_t createdAt = 0;
    /// The registration's lifetime from the prepare answer, in seconds; 0 when unknown.
    double expiresIn = 0;

    /// Whether the registration's lifetime has passed at `now` (seconds since the Unix epoch).
    /// An unknown lifetime never passes here: the wallet service decides.
    bool expiredAt(std::int64_t now) const;
};

/// The largest journal file the reader accepts.
inline constexpr std::size_t kPendingEntryLimit = 16 * 1024;

/// The file's text: one JSON object. No value when the entry is not fit to be written (a text
/// that is not UTF-8 or holds a NUL, a lifetime that is not a finite number, or larger than
/// the limit).
std::optional<std::string> encodePendingEntry(const PendingEntry& entry);

/// Reads a journal file of `bundleId`. Any bytes: no value, with the reason in `why`, for a
/// file that is not a complete entry of that bundle.
std::optional<PendingEntry> decodePendingEntry(std::string_view bytes, std::string_view bundleId,
                                               std::string* why);

}  // namespace tarlo::detail
