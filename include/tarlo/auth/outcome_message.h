// Words for users: a short sentence about how a round trip ended.
#pragma once

#include <string>

#include "tarlo/auth/round_trip_outcome.h"
#include "tarlo/export.h"

namespace tarlo {

/// A short sentence for a user about `outcome`, chosen by its kind, e.g. "You are logged in.",
/// "You cancelled in the wallet.", "The wallet did not answer in time.", "Install the wallet to
/// log in.". Translated as userMessage(const Error&) is; RoundTripOutcome::description() is the
/// developer's text.
TARLO_EXPORT std::string userMessage(const RoundTripOutcome& outcome);

}  // namespace tarlo
