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

/// Whether the bundle identifier can name a file as it is: letters, digits, ".", "-" and "_",
/// not starting with "." or "-", at most 128 characters.
bool isFileNameSafe(std::string_view identifier);

/// A file name part that stands for the bundle identifier: the identifier itself when it is
/// file-name safe, else "id-" and the first 32 hexadecimal digits of its SHA-256, so that two
/// identifiers never share a name.
std::string fileKey(std::string_view bundleIdentifier);

}  // namespace tarlo::desktop::detail
