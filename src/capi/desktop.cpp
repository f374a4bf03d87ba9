// The C face of the desktop's way back: scheme registration and the redirect channel.
#include <string>
#include <vector>

#include "capi/handles.h"
#include "capi/redirect_listener_handle.h"
#include "tarlo/desktop/redirect_channel.h"
#include "tarlo/desktop/redirect_scheme.h"

using namespace tarlo::capi;
namespace desktop = tarlo::desktop;

namespace {

void fill(TarloDesktopError* error, int code, std::string_view message) noexcept {
    // Every entry accepts a NULL error slot; nothing is written to it then.
    if (error != nullptr) {
        error->code = code;
        error->message = copyText(message);
    }
}

void fill(TarloDesktopError* error, const desktop::DesktopError& failure) noexcept {
    fill(error, static_cast<int>(failure.code()), failure.message());
}

// Called at the start of each entry, before guarded, so the slot reads code 0 and a NULL message
// whenever no failure is filled in.
void clear(TarloDesktopError* error) noexcept {
    if (error != nullptr) {
        error->code = 0;
        error->message = nullptr;
    }
}

constexpr int kBadCommand = static_cast<int>(desktop::DesktopErrorCode::badCommand);
constexpr int kBadAddress = static_cast<int>(desktop::DesktopErrorCode::badAddress);

}  // namespace

bool RedirectScheme_registerHandler(const char* const* command, size_t count, const char* name,
                                    TarloDesktopError* error) {
    clear(error);
    return guarded(false, [&] {
        // A NULL command is allowed with count 0, which registers with an empty argument list.
        if (command == nullptr && count > 0) {
            fill(error, kBadCommand, "the command is NULL");
            return false;
        }
        std::vector<std::string> arguments;
        for (size_t i = 0; i < count; ++i) {
            // The first NULL argument stops the call with badCommand, and nothing is registered.
            if (command[i] == nullptr) {
                fill(error, kBadCommand, "an argument of the command is NULL");
                return false;
            }
            arguments.emplace_back(command[i]);
        }
        // Each entry fetches the configured scheme anew; a failure is copied into error and ends
        // the call.
        auto scheme = desktop::RedirectScheme::configured();
        if (!scheme) {
            fill(error, scheme.error());
            return false;
        }
        auto done = scheme.value().registerHandler(arguments, optionalText(name));
        if (!done) {
            fill(error, done.error());
            return false;
        }
        return true;
    });
}

int RedirectScheme_handlerStatus(char** handler, TarloDesktopError* error) {
    clear(error);
    // The handler is set to NULL before any work, so it is NULL after every failure. The return is
    // 1 when registered, 0 when not, and -1 on failure.
    if (handler != nullptr) {
        *handler = nullptr;
    }
    return guarded(-1, [&] {
        auto scheme = desktop::RedirectScheme::configured();
        if (!scheme) {
            fill(error, scheme.error());
            return -1;
        }
        auto status = scheme.value().handlerStatus();
        if (!status) {
            fill(error, status.error());
            return -1;
        }
        if (handler != nullptr) {
            *handler = copyOptionalText(status.value().handler);
        }
        return status.value().registered ? 1 : 0;
    });
}

int RedirectScheme_unregisterHandler(TarloDesktopError* error) {
    clear(error);
    return guarded(-1, [&] {
        auto scheme = desktop::RedirectScheme::configured();
        if (!scheme) {
            fill(error, scheme.error());
            return -1;
        }
        auto removed = scheme.value().unregisterHandler();
        if (!removed) {
            fill(error, removed.error());
            return -1;
        }
        // 1 when unregisterHandler reports that a handler was removed, 0 when it reports false,
        // and -1 on failure.
        return removed.value() ? 1 : 0;
    });
}

RedirectListenerRef RedirectListener_start(TarloDesktopError* error) {
    clear(error);
    return guarded(RedirectListenerRef{}, [&]() -> RedirectListenerRef {
        auto started = desktop::RedirectListener::start();
        if (!started) {
            fill(error, started.error());
            return nullptr;
        }
        // The started listener is moved into the new handle, which RedirectListener_release passes
        // to releaseHandle.
        return makeHandle<TarloRedirectListenerObject>(std::move(started.value()));
    });
}

void RedirectListener_release(RedirectListenerRef listener) {
    guarded([&] { releaseHandle(listener); });
}

int TarloDesktop_forwardRedirect(const char* url, int timeoutMilliseconds,
                                 TarloDesktopError* error) {
    clear(error);
    return guarded(-1, [&] {
        if (url == nullptr) {
            fill(error, kBadAddress, "the address is NULL");
            return -1;
        }
        // A zero or negative timeout means ten seconds: 0 gives 10000 ms, while 250 gives 250 ms.
        auto timeout = timeoutMilliseconds > 0 ? std::chrono::milliseconds(timeoutMilliseconds)
                                               : std::chrono::milliseconds(10000);
        auto outcome = desktop::forwardRedirect(url, timeout);
        if (!outcome) {
            fill(error, outcome.error());
            return -1;
        }
        // The outcome's value is returned as an int; -1 is kept for failure.
        return static_cast<int>(outcome.value());
    });
}
