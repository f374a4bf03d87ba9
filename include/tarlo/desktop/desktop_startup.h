// What a desktop host does at start-up, in one call: hand a redirect it was started with to the
// instance that waits for it, or become that instance.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarlo/desktop/desktop_error.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/export.h"

namespace tarlo::desktop {

/// What startDesktopHost does besides its first job; every member has a default.
struct StartupOptions {
    /// Also make this program the desktop's handler of the redirect scheme when it is not
    /// already: when the scheme has no handler or another one, when this host's entry is
    /// missing, or when the entry starts another command (the program moved). Runs the desktop's
    /// tools (xdg-mime) and waits for them, a few hundred milliseconds.
    bool registerScheme = false;
    /// The command the entry starts (see RedirectScheme::registerHandler); empty: the running
    /// program's absolute path.
    std::vector<std::string> command{};
    /// The entry's Name; no value: the bundle identifier.
    std::optional<std::string> entryName{};
    /// How long the instance that waits may take to answer a forwarded redirect.
    std::chrono::milliseconds forwardTimeout = std::chrono::seconds(10);
    /// Where the listener hands each address (see RedirectListener::start); empty: the shared
    /// manager's open-URL entry point, AuthManager::shared().application(nullptr, url).
    RedirectListener::Handler handler{};
};

/// What the host does next.
enum class StartupAction {
    exit = 0,  ///< end this process: another instance has the redirect, or it could not be handed
               ///< over (`error` says why)
    run = 1,   ///< go on: this process is the host's instance
};

/// The outcome of startDesktopHost.
struct Startup {
    /// Whether this process goes on as the host, or ends (see StartupAction).
    StartupAction action = StartupAction::run;
    /// The redirect URI found among the arguments (the first one that isRedirectURI() takes), as
    /// given; with action run, it is one no instance waited for (see startDesktopHost).
    std::optional<std::string> redirect{};
    /// What the instance that listens made of the redirect, when it was handed over without a
    /// failure: delivered, ignored (it does not take it as its redirect URI), or
    /// noInstanceWaiting.
    std::optional<ForwardOutcome> forwarded{};
    /// With action run, the listener, unless listening failed. While it lives, redirects that
    /// later processes of the host forward reach this process; destroying it stops listening and
    /// removes the channel's socket. Keep it until the host shuts down.
    std::unique_ptr<RedirectListener> listener{};
    /// Whether this call registered the redirect scheme (with StartupOptions::registerScheme);
    /// false when it was registered to this program already.
    bool registered = false;
    /// The first failure: with action exit, why the redirect could not be handed over; with
    /// action run, why registering or listening failed (the host works, but the wallet cannot
    /// bring the user back to it). The steps after a failure are still taken.
    std::optional<DesktopError> error{};
};

/// The start-up of a desktop host, for the configured host (its client id and bundle identifier;
/// configure first, e.g. with desktop::configure). Call it at the start of `main` with its
/// arguments, before the host's main loop, then act on `action`:
///
/// - An argument is the host's redirect URI (the desktop started this process because the
///   wallet opened it): it is forwarded to the instance of the host that listens, and the
///   action is exit, whether that instance took it (forwarded delivered) or not (ignored), or
///   it could not be reached (`error`: busy, noAnswer, unsafeFolder, ...).
/// - When no instance listens (forwarded noInstanceWaiting), this process carries on as the
///   host's instance, as below, and `redirect` holds the address. Nothing in a new process waits
///   for it: the round trip it ends was started by an instance that is gone. A host that keeps
///   round trips in the journal (AuthManager::setPendingJournal) finishes it with
///   AuthManager::resumePendingRoundTrip(); others may tell the user to log in again.
/// - Otherwise (no argument is the redirect URI, whatever else the arguments are), the scheme is
///   registered if asked and needed, the listener is started, and the action is run. Listening
///   fails with alreadyListening while another instance of the host listens.
///
/// Where redirects go: the listener hands each address that a later process forwards to
/// `options.handler`, by default the shared manager's open-URL entry point, on the main queue
/// (platform::MainQueue: the host's executor when one is installed, else the library's own
/// thread), one at a time; the waiting round trip resumes there, and its completion runs where
/// the manager runs its completions.
///
/// Threads: blocks for the forwarding (at most `forwardTimeout`) and the registration; call it
/// from the thread that starts the host, not from inside the main loop.
TARLO_EXPORT Startup startDesktopHost(int argc, const char* const* argv,
                                      StartupOptions options = {});

}  // namespace tarlo::desktop
