/*
 * Checks a desktop host's settings and installs them only when every check passes. A bundle built
 * from the application id and client id becomes the main bundle, the shared app is configured with
 * the client id and service address, and a given signing key is set. The checks use this bundle
 * and a local app, so a refused configuration leaves the earlier main bundle and shared app as
 * they were.
 */
#include "tarlo/desktop/desktop_configuration.h"

#include "auth/redirect_address.h"
#include "platform/file_names.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/url.h"

namespace tarlo::desktop {

namespace {

DesktopError badSetting(const std::string& message) {
    return DesktopError(DesktopErrorCode::badConfiguration, message);
}

bool isServiceAddress(const std::string& text) {
    auto url = platform::URL::make(text);
    if (!url || !url->host()) {
        return false;
    }
    auto scheme = url->scheme();
    return scheme == "http" || scheme == "https";
}

// The application id becomes the bundle's identifier and the client id goes into its info
// dictionary under TarloClientId; the redirect URI check and configure() use this same bundle.
std::shared_ptr<const platform::Bundle> bundleOf(const DesktopConfiguration& configuration) {
    platform::PropertyListValue::Dictionary info;
    info.emplace("TarloClientId", configuration.clientId);
    return platform::Bundle::withInfoDictionary(configuration.applicationId, std::move(info));
}

TarloConfigure configureOf(const DesktopConfiguration& configuration) {
    return TarloConfigure(configuration.clientId, 2, configuration.serviceURL, std::nullopt);
}

/// Why the settings cannot work, or no value when they can.
std::optional<DesktopError> fault(const DesktopConfiguration& configuration,
                                  const platform::Bundle& bundle) {
    // The checks run in a fixed order and only the first failing one is reported: with an unsafe
    // application id and an empty client id, only badIdentifier comes back.
    if (!platform::isSafeFileName(configuration.applicationId)) {
        return DesktopError(DesktopErrorCode::badIdentifier,
                            "the application id \"" + configuration.applicationId +
                                "\" cannot name a bundle: use letters, digits, \".\", \"-\" and "
                                "\"_\" (not first \".\" or \"-\"), at most 128 characters, e.g. "
                                "\"com.example.host\"");
    }
    if (configuration.clientId.empty()) {
        return badSetting("the client id is empty: give the one the wallet service issued");
    }
    if (!detail::formsRedirectScheme(configuration.clientId)) {
        return badSetting("the client id \"" + configuration.clientId +
                          "\" cannot make the redirect URI's scheme: its part before the first "
                          "\".\" may hold only letters, digits, \"+\", \"-\" and \".\"");
    }
    // The redirect URI that logIn() and sign() will send, made exactly as they make it.
    TarloApp candidate;
    // A local app, so making the candidate redirect URI never touches the shared app.
    candidate.configure(configureOf(configuration));
    if (!detail::redirectAddress(candidate, &bundle)) {
        return DesktopError(DesktopErrorCode::badIdentifier,
                            "the application id \"" + configuration.applicationId +
                                "\" makes no redirect URI with this client id");
    }
    if (!isServiceAddress(configuration.serviceURL)) {
        return badSetting("the service address \"" + configuration.serviceURL +
                          "\" is not an http or https address with a host, e.g. "
                          "\"https://wallet.example\"");
    }
    // An absent key passes and keeps the current one; a key that is present but empty is refused.
    if (configuration.signingKey && configuration.signingKey->empty()) {
        return badSetting("the signing key is empty: give a key, or none to leave it as it is");
    }
    return std::nullopt;
}

}  // namespace

DesktopResult<Done> configure(const DesktopConfiguration& configuration) {
    auto bundle = bundleOf(configuration);
    if (auto failure = fault(configuration, *bundle)) {
        return *failure;
    }
    // Reached only after fault() found nothing, so the main bundle and the shared app are replaced
    // together or not at all.
    platform::Bundle::setMain(std::move(bundle));
    TarloApp::shared().configure(configureOf(configuration));
    // Without a key, the shared app keeps whatever signing key it had.
    if (configuration.signingKey) {
        TarloApp::shared().setJwtSigningKey(configuration.signingKey);
    }
    return Done{};
}

}  // namespace tarlo::desktop
