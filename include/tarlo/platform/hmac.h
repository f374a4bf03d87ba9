// HMAC-SHA256, as the token maker uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tarlo/export.h"

namespace tarlo::platform {

using ByteView = std::span<const std::uint8_t>;

/// An HMAC-SHA256 authentication code.
using SHA256Digest = std::array<std::uint8_t, 32>;

/// HMAC-SHA256 of `message` keyed with `key` (any length, the empty key included). No value
/// only when the crypto facility fails (out of memory). Thread-safe.
TARLO_EXPORT std::optional<SHA256Digest> hmacSHA256(ByteView key, ByteView message);

/// Overwrites the bytes with zeros in a way the compiler does not remove (for secrets that are
/// about to be freed).
TARLO_EXPORT void wipeBytes(void* data, std::size_t size);

/// HMAC-SHA256 with a key that is set up once and then used for many messages, which saves the
/// key set-up of each one-shot call. Not thread-safe: use one object per thread at a time. Holds
/// key material (a copy of the key and the keyed digest state), which it wipes when it is
/// destroyed. HMACKeyCache keeps such objects for reuse.
class TARLO_EXPORT KeyedHMACSHA256 {
public:
    /// Null only when the crypto facility fails (out of memory).
    static std::unique_ptr<KeyedHMACSHA256> make(ByteView key);
    ~KeyedHMACSHA256();
    KeyedHMACSHA256(const KeyedHMACSHA256&) = delete;
    KeyedHMACSHA256& operator=(const KeyedHMACSHA256&) = delete;

    /// Whether `key` is this object's key (compared in constant time for equal lengths).
    bool hasKey(ByteView key) const;

    /// The code of `message`; no value only when the crypto facility fails.
    std::optional<SHA256Digest> authenticationCode(ByteView message);

    /// How many objects of this class exist in the process, each holding key material. Tests use
    /// it to prove that a removed key is gone from every cache.
    static std::size_t liveCount();

    struct State;  // the adapter's own

private:
    explicit KeyedHMACSHA256(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarlo::platform
