/*
 * Turns a round trip's outcome into the sentence shown to the user. The outcome's kind picks one
 * Sentence, which detail::sentence turns into text. Only walletUnavailable also depends on whether
 * the outcome is a login.
 */
#include "tarlo/auth/outcome_message.h"

#include "core/sentences.h"

namespace tarlo {

using detail::Sentence;

namespace {

Sentence sentenceFor(const RoundTripOutcome& outcome) {
    switch (outcome.kind()) {
        case OutcomeKind::loggedIn:
            return Sentence::loggedIn;
        case OutcomeKind::signedByWallet:
            return Sentence::signedByWallet;
        case OutcomeKind::rejectedInWallet:
            return Sentence::rejectedInWallet;
        case OutcomeKind::cancelledInWallet:
            return Sentence::cancelledInWallet;
        case OutcomeKind::cancelledByHost:
            return Sentence::cancelledByHost;
        case OutcomeKind::timedOut:
            return Sentence::timedOut;
        case OutcomeKind::walletUnavailable:
            // The same missing wallet asks the user to install it to log in or to sign, depending
            // on the round trip.
            return outcome.isLogin() ? Sentence::installToLogIn : Sentence::installToSign;
        case OutcomeKind::unreachable:
            return Sentence::unreachable;
        case OutcomeKind::failed:
            return Sentence::serviceFailed;
        case OutcomeKind::notStarted:
            return Sentence::notStarted;
        case OutcomeKind::undecided:
            return Sentence::undecided;
        case OutcomeKind::restored:
            return Sentence::restored;
        case OutcomeKind::noSavedLogin:
            return Sentence::noSavedLogin;
        case OutcomeKind::savedLoginExpired:
            return Sentence::savedLoginExpired;
        case OutcomeKind::storeFailed:
            return Sentence::storeFailed;
    }
    // Reached only for a value outside the listed kinds; it falls back to the generic service
    // failure sentence.
    return Sentence::serviceFailed;
}

}  // namespace

std::string userMessage(const RoundTripOutcome& outcome) {
    return detail::sentence(sentenceFor(outcome));
}

}  // namespace tarlo
