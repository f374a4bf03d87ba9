// The sentences for users, each written once: userMessage() of an error and of an outcome
// choose among them.
#pragma once

#include <string>

namespace tarlo::detail {

enum class Sentence {
    loggedIn,
    signedByWallet,
    rejectedInWallet,
    cancelledInWallet,
    cancelledByHost,
    timedOut,
    installToLogIn,
    installToSign,
    installWallet,
    walletCannotDoIt,
    unreachable,
    serviceFailed,
    serviceRefused,
    answerUnreadable,
    noAnswer,
    answerEmpty,
    notStarted,
    notMade,
    undecided,
    restored,
    noSavedLogin,
    savedLoginExpired,
    storeFailed,
    noError,
};

/// The sentence, translated for the current locale when a translation is installed.
std::string sentence(Sentence which);

}  // namespace tarlo::detail
