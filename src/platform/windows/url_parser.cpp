// The URL parser on Windows, where libcurl is not used: the library's own parser, which writes
// libcurl's normal form, so that an address reads the same on every platform.
#include "platform/url_parser.h"

namespace tarlo::platform {

std::optional<std::string> parseAddress(std::string_view text) {
    return parseAddressInCurlForm(text);
}

}  // namespace tarlo::platform
