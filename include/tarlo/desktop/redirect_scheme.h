// Registering the host as the desktop's handler of its redirect URI's scheme, so that the
// address the wallet opens to send the user back starts the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tarlo/desktop/desktop_error.h"
#include "tarlo/export.h"

namespace tarlo::desktop {

/// Whether the desktop hands the redirect scheme to this host.
struct SchemeHandlerStatus {
    /// The desktop entry that handles the scheme now (e.g.
    /// "com.example.host.tarlo-redirect.desktop"), if any.
    std::optional<std::string> handler;
    /// This host's entry exists in the user's applications folder.
    bool entryInstalled = false;
    /// The scheme is registered to this host: its entry exists and is the handler.
    bool registered = false;
};

/// The redirect scheme of the configured host (client id and bundle identifier, read when the
/// object is made) and its desktop entry "<bundle identifier>.tarlo-redirect.desktop" in the
/// user's applications folder ($XDG_DATA_HOME/applications, by default
/// ~/.local/share/applications).
///
/// The entry is registered for the scheme exactly as the redirect URI spells it and, when that
/// has upper-case letters, for its lower-case form too. The default handler is set with
/// `xdg-mime default` (package xdg-utils), and the desktop database is refreshed with
/// `update-desktop-database` when that is installed.
///
/// Threads: the operations run the desktop's tools and wait for them (a few hundred
/// milliseconds); call them from any thread, but not from a GUI's main loop if that matters.
class TARLO_EXPORT RedirectScheme {
public:
    /// The configured host's scheme. Fails with notConfigured (no client id, no bundle
    /// identifier), badScheme (the client id makes no URL scheme) or badIdentifier (the bundle
    /// identifier has characters other than letters, digits, ".", "-" and "_", or is longer than
    /// 128 characters).
    static DesktopResult<RedirectScheme> configured();

    /// The scheme as the redirect URI spells it, e.g. "tarloapp".
    const std::string& scheme() const { return scheme_; }
    /// The bundle identifier the entry belongs to.
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    /// The entry's file name, e.g. "com.example.host.tarlo-redirect.desktop".
    const std::string& desktopFileName() const { return desktopFileName_; }
    /// The MIME types registered: "x-scheme-handler/" and the scheme (and its lower-case form).
    const std::vector<std::string>& mimeTypes() const { return mimeTypes_; }

    /// Writes the entry and makes it the default handler of the scheme, keeping in the entry the
    /// default it replaces (for unregisterHandler to put back). `command` is the program
    /// (an absolute path, or a name on $PATH) and the arguments that go before the address;
    /// the desktop appends the address ("%u"). Arguments are quoted as the Desktop Entry
    /// Specification asks, so a path with spaces or quotes survives a conforming launcher (the
    /// generic `xdg-open` of xdg-utils splits Exec at spaces, whatever the quoting). An empty
    /// `command` uses the running program's absolute path. `name` is the entry's Name (by
    /// default the bundle identifier).
    ///
    /// Fails, leaving the entry and the default handlers as they were before the call, with
    /// badCommand (a control character or bytes that are not UTF-8 in an argument, or a "%" in
    /// the program's path, which GLib's launcher cannot start from an entry),
    /// toolMissing (xdg-mime is not installed: nothing is written), fileSystem (the folder
    /// cannot be made or written) or toolFailed (xdg-mime failed).
    DesktopResult<Done> registerHandler(const std::vector<std::string>& command = {},
                                        const std::optional<std::string>& name = {}) const;

    /// Whether the scheme is registered to this host, asked of `xdg-mime query default`. Fails
    /// with toolMissing or toolFailed.
    DesktopResult<SchemeHandlerStatus> handlerStatus() const;

    /// Removes the entry and this host's associations from the user's mimeapps.list
    /// ($XDG_CONFIG_HOME/mimeapps.list); associations of other applications stay. Where the
    /// entry is still the scheme's default, the default it replaced at registration (kept in the
    /// entry) comes back; a default the user chose since stays. Gives whether anything was
    /// registered. Works without xdg-mime. Fails with fileSystem, leaving everything as it was.
    ///
    /// A mimeapps.list that is a symbolic link (e.g. into the user's dotfiles) stays one, here
    /// and in registerHandler: the file it points to is replaced (its new copy is made beside
    /// it); after `xdg-mime default`, which renames a new file over the link, the link is put
    /// back and xdg-mime's text goes to the file it points to.
    DesktopResult<bool> unregisterHandler() const;

    /// The running program's absolute path (/proc/self/exe).
    static DesktopResult<std::string> runningProgram();

private:
    RedirectScheme() = default;
    std::string scheme_;
    std::string bundleIdentifier_;
    std::string desktopFileName_;
    std::vector<std::string> mimeTypes_;
};

}  // namespace tarlo::desktop
