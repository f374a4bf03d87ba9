#include "desktop/host_identity.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::desktop::detail {

bool isURLScheme(std::string_view scheme) {
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return !scheme.empty() && isAlpha(scheme.front()) &&
           std::all_of(scheme.begin(), scheme.end(), [&](char c) {
               return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
           });
}

bool isFileNameSafe(std::string_view identifier) {
    return !identifier.empty() && identifier.size() <= 128 && identifier.front() != '.' &&
           identifier.front() != '-' &&
           std::all_of(identifier.begin(), identifier.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
           });
}

std::string fileKey(std::string_view bundleIdentifier) {
    if (isFileNameSafe(bundleIdentifier)) {
        return std::string(bundleIdentifier);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bundleIdentifier.data()), bundleIdentifier.size(),
           digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = "id-";
    for (int i = 0; i < 16; ++i) {
        key.push_back(kHex[digest[i] >> 4]);
        key.push_back(kHex[digest[i] & 0xF]);
    }
    return key;
}

DesktopResult<std::string> configuredBundleIdentifier() {
    auto identifier = platform::Bundle::main()->bundleIdentifier();
    if (!identifier || identifier->empty()) {
        return DesktopError(DesktopErrorCode::notConfigured,
                            "the host has no bundle identifier: the desktop names its redirect "
                            "handler and its redirect channel after it");
    }
    return *identifier;
}

DesktopResult<HostIdentity> configuredHost() {
    HostIdentity host;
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
