/*
 * Gives each TarloError its enumerator name as text.
 */
#include "tarlo/core/tarlo_error.h"

namespace tarlo {

// The views refer to string literals, so they stay valid for the whole program. A value outside
// the enumerators reads as "unknown", the same as TarloError::unknown.
std::string_view toString(TarloError error) {
    switch (error) {
        case TarloError::none:
            return "none";
        case TarloError::unknown:
            return "unknown";
        case TarloError::needInstallWallet:
            return "needInstallWallet";
        case TarloError::notSupportWallet:
            return "notSupportWallet";
        case TarloError::userCanceled:
            return "userCanceled";
        case TarloError::badParameters:
            return "badParameters";
        case TarloError::networkError:
            return "networkError";
        case TarloError::illegalState:
            return "illegalState";
        case TarloError::timedOut:
            return "timedOut";
    }
    return "unknown";
}

}  // namespace tarlo
