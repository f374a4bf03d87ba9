// Short fingerprints under which the debug trace shows secrets it must not print whole.
#pragma once

#include <string>
#include <string_view>

#include "tarlo/export.h"

namespace tarlo {

/// Eight lower-case hex digits of an HMAC-SHA256 of `secret`, keyed with random bytes drawn once
/// per process. The same text gives the same fingerprint everywhere in one process (enough to
/// follow one round trip through the trace), another process gives another, and nothing of the
/// text can be recovered from it, even for a short or guessable text. Thread-safe.
TARLO_EXPORT std::string fingerprint(std::string_view secret);

}  // namespace tarlo
