// The library's log: levels, and the handler a host installs to receive the lines.
#pragma once

#include <functional>
#include <string_view>

#include "tarlo/export.h"

namespace tarlo {

/// How much a log line matters, lowest first. The code of a level is its position (the C face's
/// TarloLogLevel).
enum class LogLevel : int {
    debug = 0,    ///< the request and answer trace (only while debug output is on)
    info = 1,     ///< what the library did on its own (e.g. a round trip ended by its deadline)
    warning = 2,  ///< something the host should look at (e.g. a round trip replaced by another)
    error = 3,    ///< reserved for failures the library cannot report through a completion
};

/// "debug", "info", "warning" or "error".
TARLO_EXPORT std::string_view toString(LogLevel level);

/// Receives one log line, without a line feed at its end. Secrets never reach it (the trace
/// redacts them). Called on the thread that logs (any thread; several at once), never while a
/// lock of the library is held, so it may call the library. It must not throw; whatever it
/// throws is dropped.
using LogHandler = std::function<void(LogLevel level, std::string_view line)>;

}  // namespace tarlo
