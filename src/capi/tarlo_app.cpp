// The C face of the configuration object.
#include "capi/handles.h"

using tarlo::TarloApp;
using namespace tarlo::capi;

TarloAppRef TarloApp_sharedInstance(void) {
    return guarded(TarloAppRef{}, [] { return toHandle(&TarloApp::shared()); });
}

TarloAppRef TarloApp_init(void) {
    return guarded(TarloAppRef{}, [] { return toHandle(new TarloApp()); });
}

void TarloApp_release(TarloAppRef app) {
    guarded([&] {
        if (app != nullptr && toNative(app) != &TarloApp::shared()) {
            delete toNative(app);
        }
    });
}

char* TarloApp_currentVersion(void) {
    return guarded<char*>(nullptr, [] { return copyText(TarloApp::currentVersion()); });
}

bool TarloApp_configureWith(TarloAppRef app, const char* baseURL) {
    return guarded(false, [&] {
        return app != nullptr && baseURL != nullptr &&
               toNative(app)->configure(std::string_view(baseURL));
    });
}

char* TarloApp_clientId(TarloAppRef app) {
    return guarded<char*>(nullptr, [&] {
        return app != nullptr ? copyOptionalText(toNative(app)->clientId()) : nullptr;
    });
}

char* TarloApp_currentBaseURL(TarloAppRef app) {
    return guarded<char*>(nullptr, [&] {
        return app != nullptr ? copyOptionalText(toNative(app)->currentBaseURL()) : nullptr;
    });
}

bool TarloApp_setEnableDebug(TarloAppRef app, bool enabled) {
    return guarded(false, [&] {
        if (app == nullptr) {
            return false;
        }
        toNative(app)->setEnableDebug(enabled);
        return true;
    });
}

bool TarloApp_getEnableDebug(TarloAppRef app) {
    return guarded(false, [&] { return app != nullptr && toNative(app)->getEnableDebug(); });
}

char* TarloApp_jwtSigningKey(TarloAppRef app) {
    return guarded<char*>(nullptr, [&] {
        return app != nullptr ? copyOptionalText(toNative(app)->jwtSigningKey()) : nullptr;
    });
}

bool TarloApp_setJwtSigningKey(TarloAppRef app, const char* jwtSigningKey) {
    return guarded(false, [&] {
        if (app == nullptr) {
            return false;
        }
        toNative(app)->setJwtSigningKey(optionalText(jwtSigningKey));
        return true;
    });
}
