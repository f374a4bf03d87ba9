// The process's standard output, as the debug print writes to it.
#pragma once

#include <string_view>

#include "tarlo/export.h"

namespace tarlo::platform {

/// Writes the text to standard output, unbuffered (it is flushed at once). Thread-safe; two
/// writes of different threads may come out in either order but never mixed within one write.
TARLO_EXPORT void writeStandardOutput(std::string_view text);

}  // namespace tarlo::platform
