/*
 * Maps each Sentence to its text for the user and passes that text through translate(). The
 * returned std::string is built from the pointer translate() gives, so callers hold their own copy
 * and no pointer into a translation catalog. Each text is written out as a literal argument of
 * translate(), including the one in the fallback after the switch.
 */
#include "core/sentences.h"

#include "core/translation.h"

namespace tarlo::detail {

std::string sentence(Sentence which) {
    switch (which) {
        case Sentence::loggedIn:
            // TRANSLATORS: short sentences shown to the person using the host application,
            // about a login or a signing through their wallet application.
            return translate("You are logged in.");
        case Sentence::signedByWallet:
            return translate("The wallet signed your request.");
        case Sentence::rejectedInWallet:
            return translate("The request was rejected in the wallet.");
        case Sentence::cancelledInWallet:
            return translate("You cancelled in the wallet.");
        // cancelledByHost is the sentence for userCanceled errors that lack the wallet service's
        // 404 cause; sentenceFor in user_message.cpp chooses between it and cancelledInWallet.
        case Sentence::cancelledByHost:
            return translate("The request was cancelled.");
        case Sentence::timedOut:
            return translate("The wallet did not answer in time.");
        case Sentence::installToLogIn:
            return translate("Install the wallet to log in.");
        case Sentence::installToSign:
            return translate("Install the wallet to sign.");
        case Sentence::installWallet:
            return translate("Install the wallet, then try again.");
        case Sentence::walletCannotDoIt:
            return translate("Your wallet cannot do this. Update the wallet, then try again.");
        case Sentence::unreachable:
            return translate(
                "The wallet service could not be reached. Check your connection and try again.");
        case Sentence::serviceFailed:
            return translate("The wallet service could not complete the request. Try again later.");
        case Sentence::serviceRefused:
            return translate("The wallet service refused the request.");
        case Sentence::answerUnreadable:
            return translate("The wallet service's answer could not be read.");
        case Sentence::noAnswer:
            return translate("The wallet service did not answer.");
        case Sentence::answerEmpty:
            return translate("The wallet service's answer was empty.");
        case Sentence::notStarted:
            return translate("The request could not be started.");
        case Sentence::notMade:
            return translate("The request could not be made.");
        case Sentence::undecided:
            return translate("The wallet has not decided yet.");
        case Sentence::restored:
            // restored and loggedIn are separate sentences, so a login that is still in effect
            // reads differently from a new one.
            return translate("You are still logged in.");
        case Sentence::noSavedLogin:
            return translate("You are not logged in.");
        case Sentence::savedLoginExpired:
            return translate("Your login has expired. Log in again.");
        case Sentence::storeFailed:
            return translate("Your saved login could not be read.");
        // Even noError has a sentence, so formatting an error of TarloError::none never yields an
        // empty text.
        case Sentence::noError:
            return translate("Nothing went wrong.");
    }
    // Reached only for a value outside the enumerators, such as an integer cast to Sentence. It
    // repeats the serviceFailed literal exactly, so it shares that sentence's translation.
    return translate("The wallet service could not complete the request. Try again later.");
}

}  // namespace tarlo::detail
