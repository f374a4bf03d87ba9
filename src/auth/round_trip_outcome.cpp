/*
 * Names each outcome kind and progress step, and builds RoundTripOutcome values from a login, a
 * signing, a restore from the token store, or an error. The factories pick the kind and keep what
 * led to it: the token, record, signatures, account or error. They also mark login outcomes.
 * withAccountRead adds the account read after a login onto a copy, and succeeded and description
 * read back what the factories stored.
 */
#include "tarlo/auth/round_trip_outcome.h"

#include <variant>

namespace tarlo {

// The names are the enumerators' own spellings; a value outside them reads as "failed".
std::string_view toString(OutcomeKind kind) {
    switch (kind) {
        case OutcomeKind::loggedIn:
            return "loggedIn";
        case OutcomeKind::signedByWallet:
            return "signedByWallet";
        case OutcomeKind::rejectedInWallet:
            return "rejectedInWallet";
        case OutcomeKind::cancelledInWallet:
            return "cancelledInWallet";
        case OutcomeKind::cancelledByHost:
            return "cancelledByHost";
        case OutcomeKind::timedOut:
            return "timedOut";
        case OutcomeKind::walletUnavailable:
            return "walletUnavailable";
        case OutcomeKind::unreachable:
            return "unreachable";
        case OutcomeKind::failed:
            return "failed";
        case OutcomeKind::notStarted:
            return "notStarted";
        case OutcomeKind::undecided:
            return "undecided";
        case OutcomeKind::restored:
            return "restored";
        case OutcomeKind::noSavedLogin:
            return "noSavedLogin";
        case OutcomeKind::savedLoginExpired:
            return "savedLoginExpired";
        case OutcomeKind::storeFailed:
            return "storeFailed";
    }
    return "failed";
}

std::string_view toString(RoundTripProgress progress) {
    switch (progress) {
        case RoundTripProgress::handedToWallet:
            return "handedToWallet";
        case RoundTripProgress::cameBackWithoutAnswer:
            return "cameBackWithoutAnswer";
        case RoundTripProgress::askingForResult:
            return "askingForResult";
        case RoundTripProgress::exchangingCode:
            return "exchangingCode";
        case RoundTripProgress::readingAccount:
            return "readingAccount";
    }
    return "handedToWallet";
}

namespace {

/// The kind of a failure, from its code and its cause.
OutcomeKind kindOf(const Error& error) {
    // An API error decides the kind by itself. Any other Error must carry a tarloError, which the
    // switch below dereferences.
    if (const auto* apiError = error.apiError()) {
        // Handed through unchanged only by a login's code exchange.
        return apiError->member() == APIError::Member::transportError ? OutcomeKind::unreachable
                                                                      : OutcomeKind::failed;
    }
    switch (*error.tarloError()) {
        case TarloError::userCanceled: {
            // The wallet service's 404 for the result is the user's cancel in the wallet; every
            // other userCanceled that ends a round trip comes from the host's own doing.
            const auto* cause = error.cause();
            // For example, an httpError cause with status 404 gives cancelledInWallet; status 500,
            // or no cause at all, gives cancelledByHost.
            const bool answeredNotFound = cause != nullptr &&
                                          cause->member() == APIError::Member::httpError &&
                                          cause->status() == 404;
            return answeredNotFound ? OutcomeKind::cancelledInWallet : OutcomeKind::cancelledByHost;
        }
        case TarloError::timedOut:
            return OutcomeKind::timedOut;
        case TarloError::needInstallWallet:
        case TarloError::notSupportWallet:
            return OutcomeKind::walletUnavailable;
        case TarloError::networkError:
            return OutcomeKind::unreachable;
        // Both mean the round trip never began.
        case TarloError::illegalState:
        case TarloError::badParameters:
            return OutcomeKind::notStarted;
        // These fall through to the generic failed kind after the switch.
        case TarloError::none:
        case TarloError::unknown:
            break;
    }
    return OutcomeKind::failed;
}

}  // namespace

RoundTripOutcome RoundTripOutcome::ofError(const Error& error) {
    // It starts as not a login; ofLogIn sets login_ afterwards when needed.
    RoundTripOutcome outcome(kindOf(error), false);
    outcome.error_ = error;
    return outcome;
}

RoundTripOutcome RoundTripOutcome::ofRecord(const AuthResultReponse& record, bool login) {
    // It starts as failed with the record kept, so every path carries the record. Only a confirmed
    // signing with a list of texts leaves as a success.
    RoundTripOutcome outcome(OutcomeKind::failed, login);
    outcome.record_ = record;
    switch (record.status()) {
        // An unknown status is read as the wallet's rejection.
        case AuthResultStatus::unknown:
            outcome.kind_ = OutcomeKind::rejectedInWallet;
            return outcome;
        case AuthResultStatus::prepare:
        case AuthResultStatus::pending:
            outcome.kind_ = OutcomeKind::undecided;
            return outcome;
        case AuthResultStatus::confirm:
            break;
    }
    if (login) {
        // A confirmed login hands over a token; a record means the code was not exchanged.
        outcome.error_ = Error(TarloError::unknown, "the login was confirmed but no token came");
        return outcome;
    }
    // The signatures are the result object's texts, moved into the outcome.
    if (auto texts = record.resultObjectStrings()) {
        outcome.kind_ = OutcomeKind::signedByWallet;
        outcome.signatures_ = std::move(*texts);
        return outcome;
    }
    // The kind stays failed, with this error explaining why.
    outcome.error_ = Error(TarloError::unknown, "the signing's result holds no list of texts");
    return outcome;
}

RoundTripOutcome RoundTripOutcome::ofLogIn(const Result<ResultDictionary>& result) {
    // ofError marks outcomes as not a login, so login_ is set after it.
    if (!result.ok()) {
        auto outcome = ofError(result.error());
        outcome.login_ = true;
        return outcome;
    }
    // A value that is neither a token nor a record, or no value at all, ends as failed with an
    // unknown error.
    const auto* value = resultValue(result.value());
    if (value != nullptr) {
        if (const auto* token = std::get_if<TarloAuthToken>(value)) {
            RoundTripOutcome outcome(OutcomeKind::loggedIn, true);
            outcome.token_ = *token;
            return outcome;
        }
        if (const auto* record = std::get_if<AuthResultReponse>(value)) {
            return ofRecord(*record, true);
        }
    }
    auto outcome = ofError(Error(TarloError::unknown, "the login's outcome holds no token"));
    outcome.login_ = true;
    return outcome;
}

RoundTripOutcome RoundTripOutcome::ofSigning(const Result<ResultDictionary>& result) {
    if (!result.ok()) {
        // ofError already leaves login_ false, which is right for a signing.
        return ofError(result.error());
    }
    const auto* value = resultValue(result.value());
    if (value != nullptr) {
        if (const auto* record = std::get_if<AuthResultReponse>(value)) {
            return ofRecord(*record, false);
        }
    }
    return ofError(Error(TarloError::unknown, "the signing's outcome holds no result record"));
}

RoundTripOutcome RoundTripOutcome::ofRestore(const TokenStoreResult<StoredSession>& result) {
    // A restore carries both the token and the account, while loggedIn gets its account only
    // through withAccountRead.
    if (result.ok()) {
        RoundTripOutcome outcome(OutcomeKind::restored, true);
        outcome.token_ = result.value().token();
        outcome.account_ = result.value().account();
        return outcome;
    }
    // It starts as storeFailed, so unavailable, locked, corrupt, insecure and failed keep that
    // kind.
    OutcomeKind kind = OutcomeKind::storeFailed;
    switch (result.error().code()) {
        case TokenStoreErrorCode::notFound:
            kind = OutcomeKind::noSavedLogin;
            break;
        case TokenStoreErrorCode::expired:
            kind = OutcomeKind::savedLoginExpired;
            break;
        case TokenStoreErrorCode::notConfigured:
            kind = OutcomeKind::notStarted;
            break;
        case TokenStoreErrorCode::superseded:
            // A superseded restore is reported as the host's own cancel.
            kind = OutcomeKind::cancelledByHost;
            break;
        case TokenStoreErrorCode::unavailable:
        case TokenStoreErrorCode::locked:
        case TokenStoreErrorCode::corrupt:
        case TokenStoreErrorCode::insecure:
        case TokenStoreErrorCode::failed:
            break;
    }
    // Every restore outcome counts as a login, and the store error is kept for description.
    RoundTripOutcome outcome(kind, true);
    outcome.storeError_ = result.error();
    return outcome;
}

RoundTripOutcome RoundTripOutcome::withAccountRead(
    const Result<ResultDictionary>& accountRead) const {
    // This works on a copy and never changes the kind: a failed account read only sets error_, so
    // succeeded stays as it was.
    RoundTripOutcome outcome = *this;
    if (!accountRead.ok()) {
        outcome.error_ = accountRead.error();
        return outcome;
    }
    const auto* value = resultValue(accountRead.value());
    if (const auto* user = value != nullptr ? std::get_if<TarloUser>(value) : nullptr) {
        outcome.account_ = *user;
    } else {
        outcome.error_ = Error(TarloError::unknown, "the account request gave no account");
    }
    return outcome;
}

// Only these three kinds succeed. A loggedIn outcome whose account read failed still counts, since
// only its error changed.
bool RoundTripOutcome::succeeded() const {
    return kind_ == OutcomeKind::loggedIn || kind_ == OutcomeKind::signedByWallet ||
           kind_ == OutcomeKind::restored;
}

std::string RoundTripOutcome::description() const {
    std::string text(toString(kind_));
    // At most one detail follows the kind, checked in the order error, store error, record status.
    // For example, a confirmed login with no token shows its error, not its status.
    if (error_) {
        text += ": " + error_->description();
    } else if (storeError_) {
        text += ": " + storeError_->description();
    } else if (record_) {
        text += ": status " + std::string(rawValue(record_->status()));
    }
    return text;
}

}  // namespace tarlo
