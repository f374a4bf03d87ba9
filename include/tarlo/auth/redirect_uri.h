// The redirect URI of the configured host, and the test that tells it apart from any other text
// (a desktop host's command line, an address the host was asked to open).
#pragma once

#include <optional>
#include <string_view>

#include "tarlo/export.h"
#include "tarlo/platform/url.h"

namespace tarlo {

/// The address the wallet sends the user back to, for the configuration as it is now:
/// "tarlo", TarloApp::shared()'s client id up to its first ".", "://" and the main bundle's
/// identifier (platform::Bundle::main()), e.g. "tarloapp://com.example.host" (normalised:
/// "tarloapp://com.example.host/"). No value when none can be made: no client id is configured,
/// or the client id's first piece holds a character a URL scheme cannot (logIn() and sign()
/// refuse to start then). Safe from any thread.
TARLO_EXPORT std::optional<platform::URL> redirectURI();

/// Whether `text` is the redirect URI coming back, e.g. a command-line argument the desktop
/// started the host with: its scheme and authority are those of redirectURI(), compared without
/// regard to case; the path, query and fragment may be anything. This is the very test the open-URL
/// entry points of AuthManager make (AuthManager::application returns its answer). An address on
/// another scheme or host, one that merely contains the redirect URI, a text that is not an
/// address (empty, an option, bytes that make no address), or any text while redirectURI() has
/// no value, is not. Safe from any thread.
TARLO_EXPORT bool isRedirectURI(std::string_view text);

}  // namespace tarlo
