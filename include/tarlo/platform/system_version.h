// The operating system version test of the sign-with-items flow.
#pragma once

#include "tarlo/export.h"

namespace tarlo::platform {

/// The test of what the operating system offers.
class TARLO_EXPORT SystemVersion {
public:
    /// Whether the platform offers the HMAC facility the JWT maker needs (always on Linux; tests
    /// can fake an older platform with tarlo/testing_hooks.h).
    static bool supportsHMAC();
};

}  // namespace tarlo::platform
