// The C face of the configuration object.
#include <algorithm>
#include <memory>
#include <string>

#include "capi/handles.h"

using tarlo::TarloApp;
using namespace tarlo::capi;

TarloAppRef TarloApp_sharedInstance(void) {
    return guarded(TarloAppRef{}, [] {
        // Made once and never released: every call returns the same handle.
        static const TarloAppRef shared = makeHandle<TarloAppObject>(&TarloApp::shared(), nullptr);
        return shared;
    });
}

// The handle keeps the unique_ptr, so the TarloApp lives until TarloApp_release. The raw pointer
// is read before ownership moves.
TarloAppRef TarloApp_init(void) {
    return guarded(TarloAppRef{}, [] {
        auto owned = std::make_unique<TarloApp>();
        auto* native = owned.get();
        return makeHandle<TarloAppObject>(native, std::move(owned));
    });
}

void TarloApp_release(TarloAppRef app) {
    guarded([&] {
        auto* live = checked(app);
        // Only handles that own their TarloApp are released. The shared instance's handle has no
        // owner, so releasing it does nothing and it stays valid.
        if (live != nullptr && live->owned != nullptr) {
            releaseHandle(live);
        }
    });
}

// The caller frees the copy with tarlo_free.
char* TarloApp_currentVersion(void) {
    return guarded<char*>(nullptr, [] { return copyText(TarloApp::currentVersion()); });
}

// False for a NULL handle or URL, and also when configure fails, for example when the bundle has
// no TarloClientId string.
bool TarloApp_configureWith(TarloAppRef app, const char* baseURL) {
    return guarded(false, [&] {
        auto* native = toNative(app);
        return native != nullptr && baseURL != nullptr &&
               native->configure(std::string_view(baseURL));
    });
}

// NULL when the app is not configured yet.
char* TarloApp_clientId(TarloAppRef app) {
    return guarded<char*>(nullptr, [&] {
        auto* native = toNative(app);
        return native != nullptr ? copyOptionalText(native->clientId()) : nullptr;
    });
}

char* TarloApp_currentBaseURL(TarloAppRef app) {
    return guarded<char*>(nullptr, [&] {
        auto* native = toNative(app);
        return native != nullptr ? copyOptionalText(native->currentBaseURL()) : nullptr;
    });
}

bool TarloApp_setEnableDebug(TarloAppRef app, bool enabled) {
    return guarded(false, [&] {
        auto* native = toNative(app);
        if (native == nullptr) {
            return false;
        }
        native->setEnableDebug(enabled);
        return true;
    });
}

bool TarloApp_getEnableDebug(TarloAppRef app) {
    return guarded(false, [&] {
        auto* native = toNative(app);
        return native != nullptr && native->getEnableDebug();
    });
}

// The key is copied into malloc'd memory that the caller must free with tarlo_free.
char* TarloApp_jwtSigningKey(TarloAppRef app) {
    return guarded<char*>(nullptr, [&] {
        auto* native = toNative(app);
        return native != nullptr ? copyOptionalText(native->jwtSigningKey()) : nullptr;
    });
}

// A NULL key removes the current key.
bool TarloApp_setJwtSigningKey(TarloAppRef app, const char* jwtSigningKey) {
    return guarded(false, [&] {
        auto* native = toNative(app);
        if (native == nullptr) {
            return false;
        }
        native->setJwtSigningKey(optionalText(jwtSigningKey));
        return true;
    });
}

bool TarloApp_setLogHandler(TarloAppRef app, TarloLogCallback handler, int minimumLevel,
                            void* context) {
    return guarded(false, [&] {
        auto* native = toNative(app);
        if (native == nullptr) {
            return false;
        }
        // A NULL handler removes the host handler, so lines fall back to standard output when
        // debug is on.
        if (handler == nullptr) {
            native->setLogHandler({});
            return true;
        }
        // An out-of-range level is pinned to the nearest end: -5 becomes debug, and 99 becomes one
        // above error, a value the >= test in TarloApp::log can reach only if some level lies past
        // error.
        const auto minimum = static_cast<tarlo::LogLevel>(
            std::clamp(minimumLevel, static_cast<int>(tarlo::LogLevel::debug),
                       static_cast<int>(tarlo::LogLevel::error) + 1));
        native->setLogHandler(
            [handler, context](tarlo::LogLevel level, std::string_view line) {
                const std::string text(line);  // NUL-terminated for the C side
                handler(static_cast<int>(level), text.c_str(), context);
            },
            minimum);
        return true;
    });
}
