// The C face of what a desktop host does at start-up: its configuration and its start-up, each
// in one call.
#include <cstddef>
#include <string>
#include <vector>

#include "capi/handles.h"
#include "capi/redirect_listener_handle.h"
#include "tarlo/desktop/desktop_configuration.h"
#include "tarlo/desktop/desktop_startup.h"

using namespace tarlo::capi;
namespace desktop = tarlo::desktop;

namespace {

// Copies the failure's numeric code and message into the host's error. A NULL `error` is ignored.
// The message is a fresh copy that tarlo_free releases, and it is NULL when that copy cannot be
// made.
void fill(TarloDesktopError* error, const desktop::DesktopError& failure) noexcept {
    if (error != nullptr) {
        error->code = static_cast<int>(failure.code());
        error->message = copyText(failure.message());
    }
}

// Resets the host's error to code 0 with a NULL message before any work starts, so a value left
// from an earlier call is never read as this call's failure.
void clear(TarloDesktopError* error) noexcept {
    if (error != nullptr) {
        error->code = 0;
        error->message = nullptr;
    }
}

// The sizes of the configuration up to a member: what a host built against an older header
// knows of it.
constexpr size_t kThroughServiceURL =
    offsetof(TarloDesktopConfiguration, serviceURL) + sizeof(TarloDesktopConfiguration::serviceURL);
// configure reads signingKey only when the host's size reaches this far. A host whose structure
// ends at serviceURL gets no signing key.
constexpr size_t kThroughSigningKey =
    offsetof(TarloDesktopConfiguration, signingKey) + sizeof(TarloDesktopConfiguration::signingKey);

/// The size of the start-up options up to the end of a member.
#define TARLO_OPTIONS_THROUGH(member) \
    (offsetof(TarloDesktopStartOptions, member) + sizeof(TarloDesktopStartOptions::member))

/// The options the host gave, as far as its structure reaches; a NULL text in the command is
/// reported in `error` and turns the registration off.
desktop::StartupOptions startupOptions(const TarloDesktopStartOptions* given,
                                       std::optional<desktop::DesktopError>& error) {
    // Starts from the native defaults; each member below replaces a default only when the host's
    // structure is large enough to hold it.
    desktop::StartupOptions options;
    if (given == nullptr) {
        return options;
    }
    // For example, a structure that ends at commandCount has a size below
    // TARLO_OPTIONS_THROUGH(entryName). Its entryName and forwardTimeout therefore keep their
    // defaults.
    const size_t size = given->size;
    if (size >= TARLO_OPTIONS_THROUGH(registerScheme)) {
        options.registerScheme = given->registerScheme;
    }
    // commandCount is trusted only together with a non-NULL command pointer. A NULL pointer leaves
    // the command empty, whatever the count says.
    if (size >= TARLO_OPTIONS_THROUGH(commandCount) && given->command != nullptr) {
        for (size_t i = 0; i < given->commandCount; ++i) {
            if (given->command[i] == nullptr) {
                error = desktop::DesktopError(desktop::DesktopErrorCode::badCommand,
                                              "an argument of the command is NULL");
                // The command keeps only the arguments copied before the NULL one. Registration is
                // turned off together with that partial command, and start-up still goes on.
                options.registerScheme = false;
                break;
            }
            options.command.emplace_back(given->command[i]);
        }
    }
    // A NULL entry name becomes absent, so the native default applies.
    if (size >= TARLO_OPTIONS_THROUGH(entryName)) {
        options.entryName = optionalText(given->entryName);
    }
    // A zero or negative timeout counts as unset and keeps the native forward timeout.
    if (size >= TARLO_OPTIONS_THROUGH(forwardTimeoutMilliseconds) &&
        given->forwardTimeoutMilliseconds > 0) {
        options.forwardTimeout = std::chrono::milliseconds(given->forwardTimeoutMilliseconds);
    }
    return options;
}

desktop::DesktopError badConfiguration(const std::string& message) {
    return desktop::DesktopError(desktop::DesktopErrorCode::badConfiguration, message);
}

}  // namespace

// Returns true only when the native configure succeeds. If anything throws, guarded returns false,
// and `error` may still hold the cleared code 0.
bool tarlo_desktop_configure(const TarloDesktopConfiguration* configuration,
                             TarloDesktopError* error) {
    clear(error);
    return guarded(false, [&] {
        // A size below the end of serviceURL, such as 0 from an unset field, is refused before any
        // member is read.
        if (configuration == nullptr || configuration->size < kThroughServiceURL) {
            fill(error, badConfiguration("the configuration is NULL, or its size is not set "
                                         "(size = sizeof(TarloDesktopConfiguration))"));
            return false;
        }
        // The required texts are checked in this order, and only the first NULL is reported, by
        // its name: a NULL client id gives "the client id is NULL".
        const struct {
            const char* text;
            const char* name;
        } required[] = {{configuration->applicationId, "the application id"},
                        {configuration->clientId, "the client id"},
                        {configuration->serviceURL, "the service address"}};
        for (const auto& setting : required) {
            if (setting.text == nullptr) {
                fill(error, badConfiguration(std::string(setting.name) + " is NULL"));
                return false;
            }
        }
        desktop::DesktopConfiguration settings;
        settings.applicationId = configuration->applicationId;
        settings.clientId = configuration->clientId;
        settings.serviceURL = configuration->serviceURL;
        // signingKey is read only when the structure holds it; otherwise it stays unset.
        if (configuration->size >= kThroughSigningKey) {
            settings.signingKey = optionalText(configuration->signingKey);
        }
        // On failure, the native error's code and message reach the host through fill.
        auto done = desktop::configure(settings);
        if (!done) {
            fill(error, done.error());
            return false;
        }
        return true;
    });
}

int tarlo_desktop_start(int argc, char* const* argv, const TarloDesktopStartOptions* options,
                        TarloDesktopStartup* startup) {
    // This early -1 leaves `*startup` untouched. A NULL argv is accepted when argc is 0 or less.
    if (startup == nullptr || (argv == nullptr && argc > 0)) {
        return -1;
    }
    *startup = TarloDesktopStartup{TARLO_DESKTOP_RUN, nullptr, -1, nullptr, false, {0, nullptr}};
    // If anything throws after the reset above, -1 is returned and `*startup` keeps whatever
    // fields were already written.
    return guarded(-1, [&] {
        // A bad option does not stop start-up; its error is kept and reported after the host has
        // started.
        std::optional<desktop::DesktopError> optionsError;
        auto settings = startupOptions(options, optionsError);
        auto result = desktop::startDesktopHost(argc, argv, std::move(settings));
        startup->action =
            result.action == desktop::StartupAction::exit ? TARLO_DESKTOP_EXIT : TARLO_DESKTOP_RUN;
        startup->redirect = copyOptionalText(result.redirect);
        // -1 stands for "nothing was forwarded".
        startup->forwarded = result.forwarded ? static_cast<int>(*result.forwarded) : -1;
        startup->registered = result.registered;
        // A listener handle is made only when the host returned one; otherwise startup->listener
        // stays NULL.
        if (result.listener) {
            startup->listener = makeHandle<TarloRedirectListenerObject>(std::move(result.listener));
        }
        // Only one error fits in startup->error. An options error takes precedence over the
        // start-up's own error.
        if (auto first = optionsError ? optionsError : result.error) {
            fill(&startup->error, *first);
        }
        // The result is TARLO_DESKTOP_RUN or TARLO_DESKTOP_EXIT, the same value as
        // startup->action.
        return startup->action;
    });
}
