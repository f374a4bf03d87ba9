// The way back to the host process that waits: when the desktop starts a new process of the host
// with the redirect URI, that process forwards the address to the waiting one, which hands it to
// the auth manager's open-URL entry point.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarlo/desktop/desktop_error.h"
#include "tarlo/export.h"
#include "tarlo/platform/url.h"

namespace tarlo::desktop {

/// Listens on the configured host's redirect channel and hands every address that arrives to
/// the open-URL entry point, on the main queue (platform::MainQueue), exactly as a host's own
/// open-URL handler would.
///
/// The channel is a Unix socket in $XDG_RUNTIME_DIR/tarlo, or, when that variable names no
/// folder private to the user, in `<temporary folder>/tarlo-<uid>` ($TMPDIR or /tmp), or, when
/// that name is taken by something that is not the user's private folder (anyone can make a
/// folder in /tmp first), in $XDG_STATE_HOME/tarlo/redirect (by default
/// ~/.local/state/tarlo/redirect); forwardRedirect looks in the same places, in the same order.
/// The folder must be the user's with mode 0700 (it is made so when missing). The socket is named
/// after the bundle identifier (in lower case, as the redirect URI's host may come back), so two
/// hosts, or two users, never share one; one process of a host listens at a time. A socket left
/// behind by a process that ended without closing it is taken over. Only processes of the same user
/// are heard (SO_PEERCRED). An address is at most 16 KiB and must arrive within 2 seconds of
/// connecting; at most 8 senders are heard at once and 16 addresses are in hand at once (further
/// senders are told "busy"). No session bus or desktop environment is needed.
///
/// Threads: one library thread per listener waits on the socket. The handler runs on the main
/// queue, one address at a time; after the listener is destroyed, addresses already handed to
/// the main queue are still handled.
class TARLO_EXPORT RedirectListener {
public:
    /// Gets each address; returns whether it was the host's redirect URI. Runs on the main queue.
    using Handler = std::function<bool(const platform::URL& url)>;

    /// Starts listening for the configured host (its bundle identifier names the channel). An
    /// empty handler hands each address to AuthManager::shared().application(nullptr, url).
    /// Fails with notConfigured (no bundle identifier), unsafeFolder (the channel's folder is
    /// reachable by others or not the user's), alreadyListening (another process of this host
    /// listens) or fileSystem.
    static DesktopResult<std::unique_ptr<RedirectListener>> start(Handler handler = {});

    /// Stops listening and removes the socket. Senders not yet answered see the channel close.
    ~RedirectListener();
    RedirectListener(const RedirectListener&) = delete;
    RedirectListener& operator=(const RedirectListener&) = delete;

    /// The socket's path.
    const std::string& socketPath() const;

private:
    struct State;
    explicit RedirectListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

/// What became of a forwarded address.
enum class ForwardOutcome {
    delivered = 0,          ///< the waiting process took it as its redirect URI
    ignored = 1,            ///< a process waits, but the address is not its redirect URI
    noInstanceWaiting = 2,  ///< no process of this host listens
};

/// Sends the address (as the desktop gave it, e.g. argv[1]) to the process of the configured host
/// that listens, and waits for its answer, at most `timeout`. Safe from any thread. Fails with
/// notConfigured (no bundle identifier), badAddress (empty, longer than 16 KiB, or holding a
/// line break or NUL), unsafeFolder, wrongPeer (the socket belongs to another user), busy,
/// noAnswer (no answer in time, or the listener ended first) or fileSystem.
TARLO_EXPORT DesktopResult<ForwardOutcome> forwardRedirect(
    std::string_view address, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tarlo::desktop
