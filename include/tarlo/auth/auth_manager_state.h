// How far a wallet round trip has come.
#pragma once

#include <string_view>

namespace tarlo {

/// `requestLogin` and `requestSign` are the waiting states: only in them do the return entry
/// points resume a round trip.
enum class AuthManagerState {
    none = 0,                ///< no round trip under way
    prepareLogin = 1,        ///< a login's prepare request is under way
    requestLogin = 2,        ///< waiting for the user's return from the wallet (login)
    requestLoginResult = 3,  ///< a login's result is being asked for
    prepareSign = 4,         ///< a signing's prepare request is under way
    requestSign = 5,         ///< waiting for the user's return from the wallet (signing)
    requestSignResult = 6,   ///< the result of anything but a waiting login is being asked for
};

constexpr std::string_view toString(AuthManagerState state) {
    switch (state) {
        case AuthManagerState::none:
            return "none";
        case AuthManagerState::prepareLogin:
            return "prepareLogin";
        case AuthManagerState::requestLogin:
            return "requestLogin";
        case AuthManagerState::requestLoginResult:
            return "requestLoginResult";
        case AuthManagerState::prepareSign:
            return "prepareSign";
        case AuthManagerState::requestSign:
            return "requestSign";
        case AuthManagerState::requestSignResult:
            return "requestSignResult";
    }
    return "none";
}

}  // namespace tarlo
