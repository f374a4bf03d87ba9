// Keyed HMAC-SHA256 contexts kept for reuse, in one place that can wipe them all at once.
#pragma once

#include <cstddef>
#include <optional>

#include "tarlo/export.h"
#include "tarlo/platform/hmac.h"

namespace tarlo::platform {

/// The process's cache of keyed HMAC-SHA256 contexts: signing many messages with one key sets
/// the key up once instead of once a message. Every thread draws from the same cache, so that
/// wipe() reaches every copy of a key, including one last used by a thread that never signs
/// again. The cache holds contexts of one key at a time (the last one used). All operations are
/// thread-safe.
class TARLO_EXPORT HMACKeyCache {
public:
    HMACKeyCache() = delete;

    /// HMAC-SHA256 of `message` keyed with `key` (any length), through a cached context of that
    /// key when one is free. No value only when the crypto facility fails.
    static std::optional<SHA256Digest> authenticationCode(ByteView key, ByteView message);

    /// Destroys every cached context, which wipes its key material, before it returns. A context
    /// in use by a call under way at that moment is destroyed as soon as that call ends and is
    /// never used again.
    static void wipe();
};

}  // namespace tarlo::platform
