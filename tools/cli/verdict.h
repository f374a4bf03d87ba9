// What became of a round trip, in the words a person uses, with the library's own name for it.
#pragma once

#include <optional>
#include <string>

#include "tarlo/auth/completion.h"

namespace tarlo::cli {

/// How a round trip of `tarlo login`, `tarlo sign` or `tarlo resume` ended, as the program tells
/// it: a short word for scripts (the JSON "outcome"), the sentence for a person, and what the
/// library reported (the error, or the result's status), which is printed beside it.
struct Verdict {
    /// "confirmed", "rejected", "cancelled", "undecided", "timed_out", "interrupted",
    /// "unreachable", "no_wallet", "refused" or "failed".
    std::string outcome;
    /// The library's sentence for a person (userMessage), e.g. "The request was rejected in the
    /// wallet.", "You cancelled in the wallet."; the program's own words where the program
    /// itself gave up.
    std::string words;
    /// The library's error, when the round trip failed with one.
    std::optional<Error> error;
    /// The result's status, when the wallet service answered with a result that is not confirmed.
    std::optional<AuthResultStatus> status;

    bool confirmed() const { return outcome == "confirmed"; }
    /// The sentence with what the library reported, e.g. "You cancelled in the wallet.
    /// (TarloError.userCanceled (4))".
    std::string sentence() const;
};

/// Why the program itself ended the wait, if it did.
enum class GaveUp {
    no,
    interrupted,      ///< SIGINT or SIGTERM
    walletTimedOut,   ///< the wallet had the round trip when the time was up
    serviceTimedOut,  ///< the wallet service had not registered it when the time was up
    cutOff,           ///< nothing could bring the wallet's answer back
};

/// The verdict on a round trip's outcome. `gaveUp` says why the program ended it, which decides
/// over the error the library then reported; `seconds` is the time it waited.
Verdict judge(const Result<ResultDictionary>& outcome, GaveUp gaveUp, int seconds);

}  // namespace tarlo::cli
