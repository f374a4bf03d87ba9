// SHA-256, the digest that names files after texts that cannot name one themselves. Each platform
// gives it from its own crypto facility (OpenSSL on Linux, BCrypt on Windows).
#pragma once

#include <optional>

#include "tarlo/platform/hmac.h"

namespace tarlo::platform {

/// The SHA-256 digest of `data`; no value only when the crypto facility fails. Thread-safe.
std::optional<SHA256Digest> sha256(ByteView data);

}  // namespace tarlo::platform
