/*
 * Turns an Error into the sentence shown to the user. sentenceFor picks a Sentence, from the API
 * error when there is one and otherwise from the TarloError. userMessage then hands that Sentence
 * to detail::sentence for translation.
 */
#include "tarlo/core/user_message.h"

#include "core/sentences.h"

namespace tarlo {

using detail::Sentence;

namespace {

// Each APIError member has its own sentence; a member outside the enumerators falls back to
// serviceFailed.
Sentence sentenceFor(const APIError& error) {
    switch (error.member()) {
        case APIError::Member::transportError:
            return Sentence::unreachable;
        case APIError::Member::httpError:
            return Sentence::serviceRefused;
        case APIError::Member::parseError:
            return Sentence::answerUnreadable;
        case APIError::Member::unknownError:
            return Sentence::noAnswer;
        case APIError::Member::invalidData:
            return Sentence::answerEmpty;
    }
    return Sentence::serviceFailed;
}

Sentence sentenceFor(const Error& error) {
    // An API error takes precedence. tarloError() is read only when apiError() is null, and it is
    // dereferenced without a check, so this code relies on such an Error always holding a
    // TarloError.
    if (const auto* apiError = error.apiError()) {
        return sentenceFor(*apiError);
    }
    switch (*error.tarloError()) {
        case TarloError::none:
            return Sentence::noError;
        case TarloError::unknown:
            return Sentence::serviceFailed;
        case TarloError::needInstallWallet:
            return Sentence::installWallet;
        case TarloError::notSupportWallet:
            return Sentence::walletCannotDoIt;
        case TarloError::userCanceled: {
            // The wallet service's 404 for the result: the user cancelled in the wallet.
            const auto* cause = error.cause();
            // Example: userCanceled with an httpError cause of status 404 gives cancelledInWallet.
            // The same error with status 500, or with no cause at all, gives cancelledByHost.
            return cause != nullptr && cause->member() == APIError::Member::httpError &&
                           cause->status() == 404
                       ? Sentence::cancelledInWallet
                       : Sentence::cancelledByHost;
        }
        case TarloError::badParameters:
            return Sentence::notMade;
        // A networkError and an API transportError show the same unreachable sentence.
        case TarloError::networkError:
            return Sentence::unreachable;
        case TarloError::illegalState:
            return Sentence::notStarted;
        case TarloError::timedOut:
            return Sentence::timedOut;
    }
    return Sentence::serviceFailed;
}

}  // namespace

std::string userMessage(const Error& error) {
    return detail::sentence(sentenceFor(error));
}

}  // namespace tarlo
