// Hooks for tests, of a host or of the library: they make the platform answer what a test needs.
// Nothing here belongs in a shipping program; the umbrella header tarlo/tarlo.hpp leaves it out.
#pragma once

#include <optional>

#include "tarlo/export.h"

namespace tarlo::testing_hooks {

/// Makes platform::SystemVersion::supportsHMAC() answer `value`, as on a platform without the
/// HMAC facility; no value restores the real answer. Safe from any thread.
TARLO_EXPORT void overrideSupportsHMAC(std::optional<bool> value);

}  // namespace tarlo::testing_hooks
