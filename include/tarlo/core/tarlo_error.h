// The closed list of errors that the library reports to host completions.
#pragma once

#include <string_view>

#include "tarlo/export.h"

namespace tarlo {

/// The code of each case is its position, starting at 0; codes 0 to 7 are the original list.
enum class TarloError : int {
    none = 0,     ///< never reported by the library
    unknown = 1,  ///< a REST failure other than transport, or a result without usable content
    needInstallWallet = 2,  ///< neither the wallet's deep link nor its install page could be opened
    notSupportWallet = 3,   ///< never reported by the library
    userCanceled = 4,   ///< the user came back without the wallet's answer, or the wallet cancelled
    badParameters = 5,  ///< a request or the redirect URI could not be made, or a sign item is
                        ///< not usable
    networkError = 6,   ///< a REST call failed in transport
    illegalState = 7,   ///< a precondition is missing (no client id, no token, no signing key)
    /// The round trip's deadline passed before the user came back from the wallet. Reported only
    /// to hosts that set a deadline (AuthManager::setDeadline) or use a one-shot form.
    timedOut = 8,
};

/// The error domain of TarloError on the C face: "tarlo.TarloError".
inline constexpr std::string_view kTarloErrorDomain = "tarlo.TarloError";

constexpr int code(TarloError error) {
    return static_cast<int>(error);
}

/// The case's name, e.g. "userCanceled".
TARLO_EXPORT std::string_view toString(TarloError error);

}  // namespace tarlo
