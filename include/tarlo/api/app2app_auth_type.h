// The kind of a wallet round trip: a login or a signing.
#pragma once

#include <optional>
#include <string_view>

namespace tarlo {

enum class App2AppAuthType { auth, sign };

/// The text on the wire: "auth" or "sign".
constexpr std::string_view rawValue(App2AppAuthType type) {
    return type == App2AppAuthType::auth ? "auth" : "sign";
}

/// The long name used in the deep link: "authentication" or "signature".
constexpr std::string_view toString(App2AppAuthType type) {
    return type == App2AppAuthType::auth ? "authentication" : "signature";
}

/// `auth` for "auth", `sign` for "sign", no value for any other text.
constexpr std::optional<App2AppAuthType> app2AppAuthTypeFromRawValue(std::string_view text) {
    if (text == "auth")
        return App2AppAuthType::auth;
    if (text == "sign")
        return App2AppAuthType::sign;
    return std::nullopt;
}

}  // namespace tarlo
