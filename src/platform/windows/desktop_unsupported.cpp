// The desktop's way back (the redirect scheme's registration and the channel between the
// host's processes) is not made for Windows yet: every entry point fails at once with a
// DesktopError that says so, and nothing is written anywhere.
#include "tarlo/auth/redirect_uri.h"
#include "tarlo/desktop/desktop_startup.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/desktop/redirect_scheme.h"

namespace tarlo::desktop {

namespace {

DesktopError unsupported(std::string_view what) {
    return DesktopError(DesktopErrorCode::toolMissing,
                        std::string(what) + " is not supported on this platform");
}

}  // namespace

DesktopResult<RedirectScheme> RedirectScheme::configured() {
    return unsupported("registering the redirect scheme");
}

DesktopResult<Done> RedirectScheme::registerHandler(const std::vector<std::string>&,
                                                    const std::optional<std::string>&) const {
    return unsupported("registering the redirect scheme");
}

DesktopResult<SchemeHandlerStatus> RedirectScheme::handlerStatus() const {
    return unsupported("asking for the redirect scheme's handler");
}

DesktopResult<bool> RedirectScheme::unregisterHandler() const {
    return unsupported("unregistering the redirect scheme");
}

DesktopResult<std::string> RedirectScheme::runningProgram() {
    return unsupported("naming the running program for the redirect scheme");
}

struct RedirectListener::State {};

RedirectListener::RedirectListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

RedirectListener::~RedirectListener() = default;

DesktopResult<std::unique_ptr<RedirectListener>> RedirectListener::start(Handler) {
    return unsupported("listening for redirects forwarded by other processes");
}

const std::string& RedirectListener::socketPath() const {
    static const std::string none;
    return none;
}

DesktopResult<ForwardOutcome> forwardRedirect(std::string_view, std::chrono::milliseconds) {
    return unsupported("forwarding a redirect to another process");
}

Startup startDesktopHost(int argc, const char* const* argv, StartupOptions) {
    // Without a channel between the host's processes, every process is the host's instance: a
    // redirect among the arguments is given back for the host to hand to its manager.
    Startup startup;
    startup.action = StartupAction::run;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr && isRedirectURI(argv[i])) {
            startup.redirect = argv[i];
            break;
        }
    }
    startup.error = unsupported("starting up as a desktop host");
    return startup;
}

}  // namespace tarlo::desktop
