#include "tarlo/platform/standard_output.h"

#include <cstdio>

namespace tarlo::platform {

void writeStandardOutput(std::string_view text) {
    // stdio locks the stream for each call, so one write is never mixed with another.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarlo::platform
