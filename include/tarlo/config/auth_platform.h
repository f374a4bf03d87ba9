// The social login platforms, as vocabulary for host applications.
#pragma once

#include <string_view>

namespace tarlo {

enum class AuthPlatform { apple, google, facebook, wechat };

/// "apple", "google", "facebook" or "wechat".
constexpr std::string_view toString(AuthPlatform platform) {
    switch (platform) {
        case AuthPlatform::apple:
            return "apple";
        case AuthPlatform::google:
            return "google";
        case AuthPlatform::facebook:
            return "facebook";
        case AuthPlatform::wechat:
            return "wechat";
    }
    return "";
}

}  // namespace tarlo
