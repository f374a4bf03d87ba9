// The C face of what a desktop host does at start-up: its configuration in one call.
#include <cstddef>
#include <string>

#include "capi/handles.h"
#include "tarlo/desktop/desktop_configuration.h"

using namespace tarlo::capi;
namespace desktop = tarlo::desktop;

namespace {

void fill(TarloDesktopError* error, const desktop::DesktopError& failure) noexcept {
    if (error != nullptr) {
        error->code = static_cast<int>(failure.code());
        error->message = copyText(failure.message());
    }
}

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
constexpr size_t kThroughSigningKey =
    offsetof(TarloDesktopConfiguration, signingKey) + sizeof(TarloDesktopConfiguration::signingKey);

desktop::DesktopError badConfiguration(const std::string& message) {
    return desktop::DesktopError(desktop::DesktopErrorCode::badConfiguration, message);
}

}  // namespace

bool tarlo_desktop_configure(const TarloDesktopConfiguration* configuration,
                             TarloDesktopError* error) {
    clear(error);
    return guarded(false, [&] {
        if (configuration == nullptr || configuration->size < kThroughServiceURL) {
            fill(error, badConfiguration("the configuration is NULL, or its size is not set "
                                         "(size = sizeof(TarloDesktopConfiguration))"));
            return false;
        }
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
        if (configuration->size >= kThroughSigningKey) {
            settings.signingKey = optionalText(configuration->signingKey);
        }
        auto done = desktop::configure(settings);
        if (!done) {
            fill(error, done.error());
            return false;
        }
        return true;
    });
}
