// A desktop host's configuration in one call, with named settings: what a host on a phone gets
// from its bundle and its Info.plist, given in code.
#pragma once

#include <optional>
#include <string>

#include "tarlo/desktop/desktop_error.h"
#include "tarlo/export.h"

namespace tarlo::desktop {

/// The settings of a desktop host, e.g.
/// `configure({.applicationId = "com.example.host", .clientId = "host.example.app",
///             .serviceURL = "https://wallet.example"})`.
struct DesktopConfiguration {
    /// The application's id in reverse-DNS form, e.g. "com.example.host". It stands for the
    /// bundle identifier: the redirect URI's host, the name of the desktop entry that handles the
    /// redirect scheme, of the redirect channel, of the journal and of the token store's entry.
    /// Letters, digits, ".", "-" and "_", not starting with "." or "-", at most 128 characters.
    std::string applicationId{};
    /// The client id the wallet service issued to the host; its part up to the first "." makes
    /// the redirect URI's scheme ("tarlo" and that part), so it may hold only letters, digits,
    /// "+", "-" and ".". Not empty.
    std::string clientId{};
    /// The wallet service's REST address: an http or https address with a host (and a port when
    /// needed), e.g. "https://wallet.example".
    std::string serviceURL{};
    /// The key that signs the token of a signing with items (TarloApp::setJwtSigningKey). No
    /// value leaves the key as it is; a given key must not be empty.
    std::optional<std::string> signingKey{};
};

/// Configures the library for a desktop host: the main bundle becomes one with the application
/// id as its identifier (and the client id under "TarloClientId", so TarloApp::configure(baseURL)
/// finds it too), TarloApp::shared() holds the client id and the service address (server version
/// 2, no WeChat settings), and the signing key is set when one is given. The same as
/// platform::Bundle::setMain(platform::Bundle::withInfoDictionary(...)),
/// TarloApp::shared().configure(TarloConfigure(clientId, 2, serviceURL, std::nullopt)) and
/// TarloApp::shared().setJwtSigningKey(key), which remain for hosts that need them.
///
/// Every setting is checked before anything changes. Fails, changing nothing, with
/// badIdentifier (an application id that cannot name a bundle: empty, or characters other than
/// those above) or badConfiguration (an empty client id or one whose first part cannot make a
/// URL scheme, a service address that is not an http or https address with a host, an empty
/// signing key); the message names the setting.
///
/// Call it at start-up, before the first round trip: the settings are replaced one after the
/// other, so a round trip started on another thread meanwhile may see some of them changed.
/// May be called again to change them.
TARLO_EXPORT DesktopResult<Done> configure(const DesktopConfiguration& configuration);

}  // namespace tarlo::desktop
