#include "verdict.h"

#include <variant>

#include "descriptions.h"

namespace tarlo::cli {

namespace {

Verdict failure(std::string outcome, std::string words, const Error& error) {
    return Verdict{std::move(outcome), std::move(words), error, std::nullopt};
}

Verdict fromError(const Error& error, GaveUp gaveUp, int seconds) {
    const std::string within = " within " + std::to_string(seconds) + " s";
    switch (gaveUp) {
        case GaveUp::interrupted:
            return failure("interrupted", "interrupted: the round trip was cancelled", error);
        case GaveUp::walletTimedOut:
            return failure("timed_out", "the wallet did not answer" + within, error);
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
    switch (error.tarloError().value_or(TarloError::unknown)) {
        case TarloError::userCanceled:
            return failure("cancelled", "you cancelled in the wallet", error);
        case TarloError::timedOut:
            return failure("timed_out", "the wallet did not answer" + within, error);
        case TarloError::needInstallWallet:
            return failure("no_wallet",
                           "the wallet could not be opened, nor its install page: install the "
                           "wallet",
                           error);
        case TarloError::networkError:
            return failure("unreachable", "the wallet service could not be reached", error);
        case TarloError::illegalState:
        case TarloError::badParameters:
            return failure("refused", "the round trip could not be started", error);
        default:
            break;
    }
    if (auto status = error.httpStatus()) {
        return failure("refused",
                       "the wallet service answered with HTTP status " + std::to_string(*status),
                       error);
    }
    return failure("failed", "the wallet service's answer could not be used", error);
}

}  // namespace

std::string Verdict::sentence() const {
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
    if (value == nullptr) {
        return Verdict{"failed", "the wallet service's answer could not be used", std::nullopt,
                       std::nullopt};
    }
    if (record == nullptr || record->status() == AuthResultStatus::confirm) {
        return Verdict{"confirmed", "confirmed", std::nullopt, std::nullopt};
    }
    switch (record->status()) {
        case AuthResultStatus::unknown:
            return Verdict{"rejected", "the wallet rejected the request", std::nullopt,
                           record->status()};
        case AuthResultStatus::pending:
            return Verdict{"undecided", "the request is still pending in the wallet", std::nullopt,
                           record->status()};
        default:
            return Verdict{"undecided", "the wallet has not decided on the request yet",
                           std::nullopt, record->status()};
    }
}

}  // namespace tarlo::cli
