// A body as error messages show it: short, on one line, with its secrets redacted.
#pragma once

#include <cstddef>
#include <string>

#include "tarlo/platform/data.h"

namespace tarlo::api {

/// The most characters of a body that an excerpt shows.
inline constexpr std::size_t kBodyExcerptLength = 200;

/// The start of the body as UTF-8 text (invalid bytes as U+FFFD) with the values of the secret
/// keys redacted as in the trace, line breaks and tabs as spaces, other control characters as
/// "\xNN", cut after kBodyExcerptLength characters with "… (N bytes)". Empty for an empty body.
std::string bodyExcerpt(const Data& body);

}  // namespace tarlo::api
