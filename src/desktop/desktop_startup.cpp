#include "tarlo/desktop/desktop_startup.h"

#include <fstream>

#include "desktop/desktop_entry.h"
#include "platform/linux/base_directories.h"
#include "tarlo/auth/redirect_uri.h"
#include "tarlo/desktop/redirect_scheme.h"

namespace tarlo::desktop {

namespace {

/// The first argument after the program's name that is the redirect URI coming back.
std::optional<std::string> redirectAmong(int argc, const char* const* argv) {
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr && isRedirectURI(argv[i])) {
            return std::string(argv[i]);
        }
    }
    return std::nullopt;
}

/// The Exec line of the host's installed entry, "" when there is none.
std::string installedExecLine(const RedirectScheme& scheme) {
    auto data = platform::linux_adapter::dataHome();
    if (!data) {
        return "";
    }
    std::ifstream entry(*data + "/applications/" + scheme.desktopFileName());
    std::string line;
    while (std::getline(entry, line)) {
        if (line.rfind("Exec=", 0) == 0) {
            return line;
        }
    }
    return "";
}

/// Whether the scheme is registered to this program with this command; the failure of the
/// desktop's tools otherwise.
DesktopResult<bool> registeredTo(const RedirectScheme& scheme,
                                 const std::vector<std::string>& command) {
    auto status = scheme.handlerStatus();
    if (!status) {
        return status.error();
    }
    if (!status.value().registered) {
        return false;
    }
    std::vector<std::string> arguments = command;
    if (arguments.empty()) {
        auto program = RedirectScheme::runningProgram();
        if (!program) {
            return program.error();
        }
        arguments.push_back(program.value());
    }
    auto exec = detail::execValue(arguments);
    // A command that cannot be written is refused by registerHandler, which says why.
    return exec && installedExecLine(scheme) == "Exec=" + *exec;
}

/// Registers the scheme unless it is registered to this program already; gives whether it did.
DesktopResult<bool> registerIfNeeded(const StartupOptions& options) {
    auto scheme = RedirectScheme::configured();
    if (!scheme) {
        return scheme.error();
    }
    auto current = registeredTo(scheme.value(), options.command);
    if (!current) {
        return current.error();
    }
    if (current.value()) {
        return false;
    }
    auto done = scheme.value().registerHandler(options.command, options.entryName);
    if (!done) {
        return done.error();
    }
    return true;
}

void keepFirst(Startup& startup, DesktopError error) {
    if (!startup.error) {
        startup.error = std::move(error);
    }
}

}  // namespace

Startup startDesktopHost(int argc, const char* const* argv, StartupOptions options) {
    Startup startup;
    startup.redirect = redirectAmong(argc, argv);
    if (startup.redirect) {
        auto forwarded = forwardRedirect(*startup.redirect, options.forwardTimeout);
        if (!forwarded) {
            startup.action = StartupAction::exit;
            startup.error = forwarded.error();
            return startup;
        }
        startup.forwarded = forwarded.value();
        if (forwarded.value() != ForwardOutcome::noInstanceWaiting) {
            startup.action = StartupAction::exit;
            return startup;
        }
    }
    startup.action = StartupAction::run;
    if (options.registerScheme) {
        auto registered = registerIfNeeded(options);
        if (registered) {
            startup.registered = registered.value();
        } else {
            keepFirst(startup, registered.error());
        }
    }
    auto listener = RedirectListener::start(std::move(options.handler));
    if (listener) {
        startup.listener = std::move(listener.value());
    } else {
        keepFirst(startup, listener.error());
    }
    return startup;
}

}  // namespace tarlo::desktop
