#include "auth/redirect_address.h"

#include <algorithm>

#include "platform/ascii_case.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/bundle.h"

namespace tarlo::detail {

namespace {

/// RFC 3986: a scheme is a letter followed by letters, digits, "+", "-" and ".".
bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

/// "scheme://authority" of a normalised address (which always names an authority).
std::string_view schemeAndAuthority(std::string_view address) {
    const auto separator = address.find("://");
    if (separator == std::string_view::npos) {
        return address;
    }
    return address.substr(0, address.find_first_of("/?#", separator + 3));
}

}  // namespace

std::string redirectURIText(const TarloApp& app, const platform::Bundle* bundle) {
    auto clientId = app.clientId();
    if (!clientId) {
        return "";
    }
    std::string piece = clientId->substr(0, clientId->find('.'));
    auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
    if (!identifier) {
        // The wallet service's domain: what the deep link base holds after its scheme.
        const auto& base = app.deeplinkBaseURL();
        auto separator = base.find("://");
        identifier = separator == std::string::npos ? base : base.substr(separator + 3);
    }
    return "tarlo" + piece + "://" + *identifier;
}

bool formsRedirectScheme(std::string_view clientId) {
    const auto piece = clientId.substr(0, clientId.find('.'));
    return std::all_of(piece.begin(), piece.end(), isSchemeCharacter);
}

std::optional<platform::URL> redirectAddress(const TarloApp& app, const platform::Bundle* bundle) {
    auto clientId = app.clientId();
    if (!clientId) {
        return std::nullopt;
    }
    // Without this check a piece such as "a://b" would still make an address, with a host that
    // is not the bundle identifier.
    if (!formsRedirectScheme(*clientId)) {
        return std::nullopt;
    }
    return platform::URL::make(redirectURIText(app, bundle));
}

bool isReturnAddress(const platform::URL& url, const platform::URL& redirect) {
    // Both texts are normalised (the scheme in lower case, the path at least "/"), so the
    // authority ends where the path begins: a longer host, a port or user information differs.
    return equalsIgnoringCase(schemeAndAuthority(url.absoluteString()),
                              schemeAndAuthority(redirect.absoluteString()));
}

bool isReturnAddress(std::string_view text, const platform::URL& redirect) {
    auto url = platform::URL::make(text);
    return url && isReturnAddress(*url, redirect);
}

}  // namespace tarlo::detail
