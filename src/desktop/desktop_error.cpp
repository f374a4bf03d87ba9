/*
 * Gives each DesktopErrorCode its enumerator's name as text, so badScheme gives "badScheme".
 */
#include "tarlo/desktop/desktop_error.h"

namespace tarlo::desktop {

// Each result views a string literal, so it stays valid for the whole program.
std::string_view toString(DesktopErrorCode code) {
    switch (code) {
        case DesktopErrorCode::notConfigured:
            return "notConfigured";
        case DesktopErrorCode::badScheme:
            return "badScheme";
        case DesktopErrorCode::badIdentifier:
            return "badIdentifier";
        case DesktopErrorCode::badCommand:
            return "badCommand";
        case DesktopErrorCode::toolMissing:
            return "toolMissing";
        case DesktopErrorCode::toolFailed:
            return "toolFailed";
        case DesktopErrorCode::fileSystem:
            return "fileSystem";
        case DesktopErrorCode::unsafeFolder:
            return "unsafeFolder";
        case DesktopErrorCode::alreadyListening:
            return "alreadyListening";
        case DesktopErrorCode::badAddress:
            return "badAddress";
        case DesktopErrorCode::noAnswer:
            return "noAnswer";
        case DesktopErrorCode::busy:
            return "busy";
        case DesktopErrorCode::wrongPeer:
            return "wrongPeer";
        case DesktopErrorCode::badConfiguration:
            return "badConfiguration";
    }
    // A value outside the listed codes, such as one cast from an integer, falls out of the switch
    // and gives "unknown".
    return "unknown";
}

}  // namespace tarlo::desktop
