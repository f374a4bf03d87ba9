// Base64url without padding, as the token maker writes its three parts.
#pragma once

#include <string>

#include "tarlo/platform/hmac.h"

namespace tarlo::detail {

/// Appends the base64url text of the bytes (RFC 4648 section 5 alphabet, no padding) to `out`.
void appendURLSafeBase64(std::string& out, platform::ByteView bytes);

}  // namespace tarlo::detail
