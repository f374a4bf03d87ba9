// Who the host is on the desktop: the redirect URI's scheme and the bundle identifier, as the
// configuration gives them, checked for what the desktop needs of them.
#pragma once

#include <string>
#include <string_view>

#include "tarlo/desktop/desktop_error.h"

namespace tarlo::desktop::detail {

struct HostIdentity {
    std::string redirectURI;       ///< e.g. "tarloapp://com.example.host"
    std::string scheme;            ///< e.g. "tarloapp"
    std::string bundleIdentifier;  ///< e.g. "com.example.host"
};

/// The configured host: a client id and a bundle identifier must be set. Fails with
/// notConfigured when one is missing and badScheme when the redirect URI's scheme cannot be a
/// URL scheme.
DesktopResult<HostIdentity> configuredHost();

/// The configured bundle identifier; fails with notConfigured when there is none.
DesktopResult<std::string> configuredBundleIdentifier();

/// A URL scheme: a letter, then letters, digits, "+", "-" and ".".
bool isURLScheme(std::string_view scheme);

}  // namespace tarlo::desktop::detail
