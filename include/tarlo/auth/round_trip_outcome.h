// How a login, a signing, a resumed round trip or a restored session ended, as one value whose
// kind is enough to choose what to show.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarlo/auth/completion.h"
#include "tarlo/export.h"
#include "tarlo/records/auth_result_reponse.h"
#include "tarlo/records/tarlo_auth_token.h"
#include "tarlo/records/tarlo_user.h"
#include "tarlo/store/stored_session.h"
#include "tarlo/store/token_store_error.h"

namespace tarlo {

/// The kinds of ending. The code of each case is its position, starting at 0 (the C face hands
/// the number over); new kinds are only ever added at the end.
enum class OutcomeKind : int {
    loggedIn = 0,            ///< a login ended with a token (and the account, when asked for)
    signedByWallet = 1,      ///< the wallet signed: the signatures are in signatures()
    rejectedInWallet = 2,    ///< the user rejected the request in the wallet
    cancelledInWallet = 3,   ///< the user cancelled in the wallet (or the service forgot it)
    cancelledByHost = 4,     ///< the host ended it: cancel(), a newer round trip, an account
                             ///< request, its manager destroyed, a login or log-out overtaking
                             ///< a restore
    timedOut = 5,            ///< the deadline passed, or a resumed registration had expired
    walletUnavailable = 6,   ///< neither the wallet nor its install page could be opened
    unreachable = 7,         ///< the wallet service could not be reached (error() says why)
    failed = 8,              ///< the wallet service failed or answered with nothing usable
    notStarted = 9,          ///< refused before anything was sent: configuration, arguments, a
                             ///< round trip under way, nothing pending to resume
    undecided = 10,          ///< the wallet has not decided yet, and nothing waits for it any more
                             ///< (the host asked for the result itself, or the manager moved on)
    restored = 11,           ///< restore: the saved login is held again (token, maybe account)
    noSavedLogin = 12,       ///< restore: nothing is saved for this client and program
    savedLoginExpired = 13,  ///< restore: the saved login had expired (it is removed)
    storeFailed = 14,        ///< restore: the token store failed (storeError() says why)
};

/// The case's name, e.g. "cancelledInWallet".
TARLO_EXPORT std::string_view toString(OutcomeKind kind);

/// What is not an ending, told to an optional progress callback while a round trip goes on.
/// The code of each case is its position.
enum class RoundTripProgress : int {
    handedToWallet = 0,  ///< the wallet service registered the round trip; the wallet opens next
    cameBackWithoutAnswer = 1,  ///< the user came back without the wallet's answer (or before
                                ///< the wallet's decision reached the service): still waiting
    askingForResult = 2,        ///< the user is back: the wallet service is asked for the result
    exchangingCode = 3,         ///< the login was confirmed: the code is exchanged for the token
    readingAccount = 4,         ///< the token is used to read the account (when asked for)
};

/// The case's name, e.g. "askingForResult".
TARLO_EXPORT std::string_view toString(RoundTripProgress progress);

/// The ending of one login, signing, resumed round trip or restore. Made from what the manager's
/// completions hand over, by reading the records and error codes (never message texts). A value;
/// cheap enough to copy.
class TARLO_EXPORT RoundTripOutcome {
public:
    /// A login's outcome (logIn(), or resuming a login) from its result-form value.
    static RoundTripOutcome ofLogIn(const Result<ResultDictionary>& result);
    /// A signing's outcome (either sign(), or resuming a signing) from its result-form value.
    static RoundTripOutcome ofSigning(const Result<ResultDictionary>& result);
    /// A restore's outcome from restoreSession()'s value.
    static RoundTripOutcome ofRestore(const TokenStoreResult<StoredSession>& result);
    /// The outcome of a failure of any round trip.
    static RoundTripOutcome ofError(const Error& error);

    /// This login outcome with the account request's result: the account on success; on failure
    /// the outcome stays loggedIn (the token is held) and error() holds the account's failure.
    RoundTripOutcome withAccountRead(const Result<ResultDictionary>& accountRead) const;

    /// How the round trip (or the restore) ended: enough to choose what to show.
    OutcomeKind kind() const { return kind_; }
    /// loggedIn, signedByWallet or restored.
    bool succeeded() const;
    /// The token: loggedIn, restored.
    const std::optional<TarloAuthToken>& token() const { return token_; }
    /// The account: loggedIn when it was asked for and read; restored when it was saved.
    const std::optional<TarloUser>& account() const { return account_; }
    /// The wallet's signatures, in the wallet's order: signedByWallet; empty otherwise.
    const std::vector<std::string>& signatures() const { return signatures_; }
    /// The wallet service's result record, when the ending came with one (signedByWallet,
    /// rejectedInWallet, undecided, and failed for a record holding nothing usable).
    const std::optional<AuthResultReponse>& record() const { return record_; }
    /// The library's error behind the ending, with its cause (every kind that is a failure;
    /// loggedIn when the account could not be read). Absent otherwise, and for the store's kinds.
    const std::optional<Error>& error() const { return error_; }
    /// The token store's error: noSavedLogin, savedLoginExpired, storeFailed, and notStarted or
    /// cancelledByHost of a restore.
    const std::optional<TokenStoreError>& storeError() const { return storeError_; }
    /// Whether it is the outcome of a login (or a login's restore), as opposed to a signing.
    bool isLogin() const { return login_; }

    /// Developer text: the kind, then the error's or store error's description, e.g.
    /// "cancelledInWallet: TarloError.userCanceled (4): httpError: HTTP status 404; ...".
    std::string description() const;

private:
    RoundTripOutcome(OutcomeKind kind, bool login) : kind_(kind), login_(login) {}
    static RoundTripOutcome ofRecord(const AuthResultReponse& record, bool login);

    OutcomeKind kind_;
    bool login_;
    std::optional<TarloAuthToken> token_;
    std::optional<TarloUser> account_;
    std::vector<std::string> signatures_;
    std::optional<AuthResultReponse> record_;
    std::optional<Error> error_;
    std::optional<TokenStoreError> storeError_;
};

/// Called exactly once with the outcome.
using OutcomeHandler = std::function<void(RoundTripOutcome)>;
/// Called with each step that is not an ending, in order, never after the outcome.
using ProgressHandler = std::function<void(RoundTripProgress)>;

/// Options of the outcome forms (AuthManager::logInForOutcome and the others).
struct OutcomeOptions {
    /// Told each step that is not an ending. Empty: nothing is told.
    ProgressHandler onProgress{};
    /// How long the round trip may wait for the user's return (see AuthManager::setDeadline).
    /// Absent: the manager's deadline, or else the registration's own lifetime (the prepare
    /// answer's expires_in), so the round trip always ends.
    std::optional<std::chrono::duration<double>> deadline{};
    /// A login: once the token is received, read the account with it, and hand both over.
    bool readAccount = false;
};

}  // namespace tarlo
