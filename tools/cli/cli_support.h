// What the commands of the `tarlo` program share: its exit codes and usage errors here, and the
// headers of the main loop, the console, the outcome slot, the descriptions, the terminal texts
// and the JWT reader, which every command uses.
#pragma once

#include <stdexcept>

#include "console.h"
#include "descriptions.h"
#include "jwt_decode.h"
#include "main_loop.h"
#include "outcome_slot.h"
#include "terminal_text.h"

namespace tarlo::cli {

/// The program's exit codes.
enum ExitCode : int {
    kSuccess = 0,          ///< the command did what was asked
    kRoundTripFailed = 1,  ///< a round trip (or a call to a server) did not end as asked
    kUsage = 2,            ///< the command line is wrong
};

/// A command line error found after parsing; main() prints it and exits with kUsage.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarlo::cli
