// Opening an address with the desktop's opener (xdg-open), without waiting for it.
#pragma once

#include <functional>
#include <string>

namespace tarlo::cli {

/// How an opener that was started ended.
struct OpenerExit {
    /// Its exit status; -1 when it was ended by a signal.
    int status = 0;
    /// The signal that ended it, 0 when none did.
    int signal = 0;
    bool succeeded() const { return status == 0 && signal == 0; }
};

/// Starts `xdg-open ADDRESS` (found on PATH, started without a shell) and returns at once.
/// The opener gets /dev/null as standard input (the addresses the user pastes stay this
/// program's), standard error as standard output (what it prints is never taken for a result)
/// and no other descriptor, with SIGINT and SIGTERM at their defaults. Returns an empty text
/// when it was started, and then calls `ended` once on a thread of its own when it ends;
/// otherwise returns why it could not be started ("xdg-open is not installed") and never calls
/// `ended`.
std::string startOpener(const std::string& address, std::function<void(OpenerExit)> ended);

}  // namespace tarlo::cli
