/*
 * Maps a round trip's result to a Verdict. judge hands a failed result to fromError, where the
 * program's own reason for giving up wins over the library's error code, then the code, then any
 * HTTP status. A successful result is confirmed unless it holds a status record that is not
 * confirm. sentence then joins the words with the error or status for printing.
 */
#include "verdict.h"

#include <variant>

#include "descriptions.h"
#include "tarlo/auth/outcome_message.h"
#include "tarlo/core/user_message.h"

namespace tarlo::cli {

namespace {

// Every failure carries the error and no status, so sentence() prints the error's description.
Verdict failure(std::string outcome, std::string words, const Error& error) {
    return Verdict{std::move(outcome), std::move(words), error, std::nullopt};
}

Verdict fromError(const Error& error, GaveUp gaveUp, int seconds) {
    const std::string within = " within " + std::to_string(seconds) + " s";
    switch (gaveUp) {
        case GaveUp::interrupted:
            return failure("interrupted", "interrupted: the round trip was cancelled", error);
        case GaveUp::walletTimedOut:
            // The program's own deadline: the wallet did not answer, in the library's words.
            return failure("timed_out", userMessage(Error(TarloError::timedOut)), error);
        case GaveUp::serviceTimedOut:
            return failure("timed_out", "the wallet service did not answer" + within, error);
        case GaveUp::cutOff:
            return failure("failed",
                           "nothing can bring the wallet's answer back: standard input is closed "
                           "and `tarlo open-url` cannot reach this program",
                           error);
        case GaveUp::no:
            break;
    }
    // The library's sentence for the person; the short word for scripts from the code.
    const std::string words = userMessage(error);
    // An error with no TarloError code counts as unknown and falls through to the HTTP check
    // below.
    switch (error.tarloError().value_or(TarloError::unknown)) {
        case TarloError::userCanceled:
            return failure("cancelled", words, error);
        case TarloError::timedOut:
            return failure("timed_out", words, error);
        case TarloError::needInstallWallet:
            return failure("no_wallet", words, error);
        case TarloError::networkError:
            return failure("unreachable", words, error);
        case TarloError::illegalState:
        case TarloError::badParameters:
            return failure("refused", words, error);
        default:
            break;
    }
    // For the remaining codes, an error carrying an HTTP status is reported as "refused", one
    // without as "failed".
    if (error.httpStatus()) {
        return failure("refused", words, error);
    }
    return failure("failed", words, error);
}

}  // namespace

std::string Verdict::sentence() const {
    // The error wins when both are set; judge sets at most one of them.
    if (error) {
        return words + " (" + describeError(*error) + ")";
    }
    if (status) {
        return words + " (the result's status: " + std::string(rawValue(*status)) + ")";
    }
    return words;
}

Verdict judge(const Result<ResultDictionary>& outcome, GaveUp gaveUp, int seconds) {
    if (!outcome.ok()) {
        return fromError(outcome.error(), gaveUp, seconds);
    }
    const auto* value = resultValue(outcome.value());
    const auto* record = value ? std::get_if<AuthResultReponse>(value) : nullptr;
    // A successful result with no value is a failure, in the words the library gives for that
    // outcome.
    if (value == nullptr) {
        return Verdict{"failed", userMessage(RoundTripOutcome::ofSigning(outcome)), std::nullopt,
                       std::nullopt};
    }
    // Any value that is not a status record (a token, say) counts as confirmed; gaveUp and seconds
    // play no part once the result is ok.
    if (record == nullptr || record->status() == AuthResultStatus::confirm) {
        return Verdict{"confirmed", "confirmed", std::nullopt, std::nullopt};
    }
    // A record that is not confirmed: rejected in the wallet, or not decided yet.
    const auto ending = RoundTripOutcome::ofSigning(outcome);
    return Verdict{ending.kind() == OutcomeKind::rejectedInWallet ? "rejected" : "undecided",
                   userMessage(ending), std::nullopt, record->status()};
}

}  // namespace tarlo::cli
