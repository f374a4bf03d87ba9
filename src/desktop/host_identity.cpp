/*
 * Works out who the host is from the configuration: the redirect URI from the auth manager, the
 * main bundle's identifier, and the scheme cut from that URI. Each step fails with a DesktopError
 * that says what must be configured.
 */
#include "desktop/host_identity.h"

#include <algorithm>
#include <cctype>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::desktop::detail {

bool isURLScheme(std::string_view scheme) {
    // Compares ASCII ranges directly, so the locale has no effect.
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return !scheme.empty() && isAlpha(scheme.front()) &&
           std::all_of(scheme.begin(), scheme.end(), [&](char c) {
               return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

DesktopResult<std::string> configuredBundleIdentifier() {
    auto identifier = platform::Bundle::main()->bundleIdentifier();
    // An empty identifier counts as missing.
    if (!identifier || identifier->empty()) {
        return DesktopError(DesktopErrorCode::notConfigured,
                            "the host has no bundle identifier: the desktop names its redirect "
                            "handler and its redirect channel after it");
    }
    return *identifier;
}

DesktopResult<HostIdentity> configuredHost() {
    HostIdentity host;
    // The URI is checked first, so a missing client id is reported before a missing bundle
    // identifier.
    host.redirectURI = AuthManager::makeRedirectURI();
    if (host.redirectURI.empty()) {
        return DesktopError(DesktopErrorCode::notConfigured,
                            "no client id is configured: configure the library first");
    }
    auto identifier = configuredBundleIdentifier();
    if (!identifier) {
        return identifier.error();
    }
    host.bundleIdentifier = identifier.value();
    host.scheme = host.redirectURI.substr(0, host.redirectURI.find("://"));
    if (!isURLScheme(host.scheme)) {
        return DesktopError(DesktopErrorCode::badScheme,
                            "the redirect URI's scheme \"" + host.scheme +
                                "\" cannot be a URL scheme (a letter, then letters, digits, "
                                "\"+\", \"-\" or \".\"): the client id's part before its first "
                                "\".\" makes it");
    }
    return host;
}

}  // namespace tarlo::desktop::detail
