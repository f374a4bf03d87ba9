// The operating system version test of the sign-with-items flow.
#pragma once

#include <optional>

#include "tarlo/export.h"

namespace tarlo::platform {

class TARLO_EXPORT SystemVersion {
public:
    /// Whether the platform offers the HMAC facility the JWT maker needs (always on Linux).
    static bool supportsHMAC();
    /// Makes supportsHMAC() answer `value` (tests use it to fake an older platform); no value
    /// restores the real answer.
    static void overrideSupportsHMACForTesting(std::optional<bool> value);
};

}  // namespace tarlo::platform
