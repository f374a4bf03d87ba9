/*
 * Gives error codes readable names and formats an error as "TokenStoreError.<name> (<numeric
 * code>)", followed by ": " and the message when one is present.
 */
#include "tarlo/store/token_store_error.h"

namespace tarlo {

std::string_view toString(TokenStoreErrorCode code) {
    switch (code) {
        case TokenStoreErrorCode::notFound:
            return "notFound";
        case TokenStoreErrorCode::expired:
            return "expired";
        case TokenStoreErrorCode::unavailable:
            return "unavailable";
        case TokenStoreErrorCode::locked:
            return "locked";
        case TokenStoreErrorCode::corrupt:
            return "corrupt";
        case TokenStoreErrorCode::insecure:
            return "insecure";
        case TokenStoreErrorCode::failed:
            return "failed";
        case TokenStoreErrorCode::notConfigured:
            return "notConfigured";
        case TokenStoreErrorCode::superseded:
            return "superseded";
    }
    // Reached only for a value outside the listed codes, such as one cast from an integer.
    return "unknown";
}

std::string TokenStoreError::description() const {
    std::string text = "TokenStoreError.";
    text += toString(code_);
    text += " (" + std::to_string(static_cast<int>(code_)) + ")";
    // An empty message adds nothing, so the text then ends with the closing parenthesis.
    if (!message_.empty()) {
        text += ": " + message_;
    }
    return text;
}

}  // namespace tarlo
