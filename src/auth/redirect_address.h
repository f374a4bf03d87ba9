// The redirect URI: how it is made from the configuration, and how an address coming back is
// recognised as it. One implementation for the manager's open-URL entry points and for the public
// test a host runs on its command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarlo/platform/url.h"

namespace tarlo {
class TarloApp;
namespace platform {
class Bundle;
}
}  // namespace tarlo

namespace tarlo::detail {

/// The redirect URI's text: "tarlo", the client id up to its first ".", "://" and the bundle
/// identifier (or the wallet service's domain when `bundle` is null or has none), the case of
/// each kept; "" when no client id is configured.
std::string redirectURIText(const TarloApp& app, const platform::Bundle* bundle);

/// Whether the client id's first piece (up to its first ".") can follow "tarlo" in a URL scheme.
bool formsRedirectScheme(std::string_view clientId);

/// The redirect URI as an address, or no value when none can be made: no client id, a first
/// piece of the client id that cannot be part of a URL scheme, or a bundle identifier that makes
/// no address.
std::optional<platform::URL> redirectAddress(const TarloApp& app, const platform::Bundle* bundle);

/// Whether `url` is the redirect URI coming back: the same scheme and authority, without regard
/// to case. The path, query and fragment are the wallet's own.
bool isReturnAddress(const platform::URL& url, const platform::URL& redirect);

/// The same for a text as a host receives it (e.g. a command-line argument): false when it is not
/// an address at all.
bool isReturnAddress(std::string_view text, const platform::URL& redirect);

}  // namespace tarlo::detail
