// The C face of the auth manager.
#include <any>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "capi/handles.h"

using tarlo::AuthManager;
using tarlo::HashData;
using tarlo::OpenURLContext;
using tarlo::platform::URL;
using namespace tarlo::capi;

namespace {

/// Runs `operation` on the manager with the flag completion, or reports badParameters when the
/// handle is NULL, released or not a manager.
template <class Operation>
void withManager(AuthManagerRef manager, TarloFlagCallback callback, void* context,
                 Operation&& operation) noexcept {
    // A NULL, released or non-manager handle becomes badParameters on the caller's thread, since
    // there is no manager whose executor could carry the report.
    guarded([&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            reportBadParameters(callback, context);
            return;
        }
        operation(*native, flagCompletion(callback, context));
    });
}

/// badParameters for a NULL argument of a live manager's operation: through the manager's
/// completion executor when it has one, at once otherwise.
void reportBadArgument(AuthManagerRef manager, TarloFlagCallback callback, void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        auto executor = native != nullptr ? native->completionExecutor() : nullptr;
        // With no executor, or no callback to call, the report is made directly. Otherwise it is
        // posted through the executor, so this failure reaches the host the same way the manager's
        // own completions do.
        if (!executor || callback == nullptr) {
            reportBadParameters(callback, context);
            return;
        }
        executor([callback, context] { reportBadParameters(callback, context); });
    });
}

}  // namespace

// The shared manager is wrapped with no owner, so AuthManager_release leaves this handle alone.
AuthManagerRef AuthManager_sharedInstance(void) {
    return guarded(AuthManagerRef{}, [] {
        // Made once and never released: every call returns the same handle.
        static const AuthManagerRef shared =
            makeHandle<TarloAuthManagerObject>(&AuthManager::shared(), nullptr);
        return shared;
    });
}

AuthManagerRef AuthManager_init(void) {
    return guarded(AuthManagerRef{}, [] {
        auto owned = std::make_unique<AuthManager>();
        auto* native = owned.get();
        // makeHandle gets both the pointer to use and the unique_ptr that keeps the new manager
        // alive.
        return makeHandle<TarloAuthManagerObject>(native, std::move(owned));
    });
}

void AuthManager_release(AuthManagerRef manager) {
    guarded([&] {
        auto* live = checked(manager);
        // Only handles that own their manager are released. The shared handle, made with no owner,
        // survives every call, and a handle that checked rejects is ignored.
        if (live != nullptr && live->owned != nullptr) {
            releaseHandle(live);
        }
    });
}

bool AuthManager_setURLSessionConfiguration(AuthManagerRef manager,
                                            const TarloURLSessionConfiguration* configuration) {
    return guarded(false, [&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            return false;
        }
        // A NULL configuration still counts as success: nullptr goes to setURLSession and true
        // comes back.
        if (configuration == nullptr) {
            native->setURLSession(nullptr);
            return true;
        }
        tarlo::platform::URLSessionConfiguration settings;
        settings.additionalCAFile = optionalText(configuration->additionalCAFile);
        settings.proxy = optionalText(configuration->proxy);
        // Zero means no timeout was given, so the settings keep their own default; only a non-zero
        // value overrides it.
        if (configuration->timeoutIntervalForRequest != 0) {
            settings.timeoutIntervalForRequest = configuration->timeoutIntervalForRequest;
        }
        settings.userAgent = optionalText(configuration->userAgent);
        native->setURLSession(tarlo::platform::URLSession::make(std::move(settings)));
        return true;
    });
}

// With a NULL or non-manager handle this does nothing, and nothing is reported.
void AuthManager_logOut(AuthManagerRef manager) {
    guarded([&] {
        if (auto* native = toNative(manager)) {
            native->logOut();
        }
    });
}

bool AuthManager_isLoginIn(AuthManagerRef manager) {
    return guarded(false, [&] {
        auto* native = toNative(manager);
        // false also for a NULL handle, so false alone does not tell a bad handle from a manager
        // that is not logged in.
        return native != nullptr && native->isLoginIn();
    });
}

bool AuthManager_hasToken(AuthManagerRef manager) {
    return guarded(false, [&] {
        auto* native = toNative(manager);
        return native != nullptr && native->hasToken();
    });
}

char* AuthManager_getCurrentUserAddress(AuthManagerRef manager) {
    return guarded<char*>(nullptr, [&] {
        auto* native = toNative(manager);
        // NULL for a NULL or non-manager handle; otherwise the outcome of copyOptionalText on the
        // manager's value.
        return native != nullptr ? copyOptionalText(native->getCurrentUserAddress()) : nullptr;
    });
}

char* AuthManager_getCurrentUserUserId(AuthManagerRef manager) {
    return guarded<char*>(nullptr, [&] {
        auto* native = toNative(manager);
        return native != nullptr ? copyOptionalText(native->getCurrentUserUserId()) : nullptr;
    });
}

char* AuthManager_getCurrentUserAccessToken(AuthManagerRef manager) {
    return guarded<char*>(nullptr, [&] {
        auto* native = toNative(manager);
        return native != nullptr ? copyOptionalText(native->getCurrentUserAccessToken()) : nullptr;
    });
}

// A bad handle reports badParameters through the callback on this thread; otherwise the callback
// is left to the manager's logIn.
void AuthManager_logIn(AuthManagerRef manager, TarloFlagCallback callback, void* context) {
    withManager(manager, callback, context,
                [](AuthManager& native, tarlo::FlagCompletion completion) {
                    native.logIn(std::move(completion));
                });
}

void AuthManager_signWithQuery_completion(AuthManagerRef manager, const char* query,
                                          TarloFlagCallback callback, void* context) {
    // Checked before withManager, so a NULL query on a live manager reports through the manager's
    // executor and sign is never called.
    if (query == nullptr) {
        reportBadArgument(manager, callback, context);
        return;
    }
    withManager(manager, callback, context,
                [&](AuthManager& native, tarlo::FlagCompletion completion) {
                    native.sign(std::string(query), std::move(completion));
                });
}

void AuthManager_signWithAddress_hashDatas_completion(AuthManagerRef manager, const char* address,
                                                      const HashDataRef* hashDatas, size_t count,
                                                      TarloFlagCallback callback, void* context) {
    // A NULL array is accepted only with count 0, which gives an empty item list; the address must
    // always be given.
    if (address == nullptr || (hashDatas == nullptr && count > 0)) {
        reportBadArgument(manager, callback, context);
        return;
    }
    withManager(
        manager, callback, context, [&](AuthManager& native, tarlo::FlagCompletion completion) {
            native.sign(std::string(address), signItems(hashDatas, count), std::move(completion));
        });
}

void AuthManager_requestAuthResult(AuthManagerRef manager, TarloFlagCallback callback,
                                   void* context) {
    withManager(manager, callback, context,
                [](AuthManager& native, tarlo::FlagCompletion completion) {
                    native.requestAuthResult(std::move(completion));
                });
}

void AuthManager_requestUserInfo(AuthManagerRef manager, TarloFlagCallback callback,
                                 void* context) {
    withManager(manager, callback, context,
                [](AuthManager& native, tarlo::FlagCompletion completion) {
                    native.requestUserInfo(std::move(completion));
                });
}

void AuthManager_cancel(AuthManagerRef manager) {
    guarded([&] {
        if (auto* native = toNative(manager)) {
            native->cancel();
        }
    });
}

bool AuthManager_setPendingJournal(AuthManagerRef manager, bool enabled) {
    return guarded(false, [&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            return false;
        }
        // false only when the handle is not a live manager; the flag itself is always passed on.
        native->setPendingJournal(enabled);
        return true;
    });
}

void AuthManager_resumePendingRoundTrip(AuthManagerRef manager, TarloFlagCallback callback,
                                        void* context) {
    withManager(manager, callback, context,
                [](AuthManager& native, tarlo::FlagCompletion completion) {
                    native.resumePendingRoundTrip(std::move(completion));
                });
}

bool AuthManager_setDeadline(AuthManagerRef manager, double seconds) {
    return guarded(false, [&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            return false;
        }
        // Only a positive finite number sets a deadline. For example, 2.5 gives 2.5 seconds, while
        // 0, -1, NaN or infinity pass nullopt.
        native->setDeadline(seconds > 0 && std::isfinite(seconds)
                                ? std::optional<std::chrono::duration<double>>(
                                      std::chrono::duration<double>(seconds))
                                : std::nullopt);
        return true;
    });
}

bool AuthManager_applicationObjc_openURL_options(AuthManagerRef manager, void* application,
                                                 const char* url, const char* optionsJSON) {
    (void)application;  // the application object is not used by the library
    (void)optionsJSON;  // the options are dropped, as on every face
    return guarded(false, [&] {
        auto* native = toNative(manager);
        // An address that is NULL, or that URL::make rejects, gives false without asking the
        // manager. The application object and the options never reach it.
        auto parsed = url != nullptr ? URL::make(url) : std::nullopt;
        return native != nullptr && parsed && native->applicationObjc(nullptr, *parsed);
    });
}

bool AuthManager_application_open_sourceApplication_annotation(AuthManagerRef manager,
                                                               void* application, const char* url,
                                                               const char* sourceApplication,
                                                               const void* annotation) {
    (void)application;
    return guarded(false, [&] {
        auto* native = toNative(manager);
        auto parsed = url != nullptr ? URL::make(url) : std::nullopt;
        // sourceApplication may be NULL and is then passed on as no value; the annotation pointer
        // is wrapped in a std::any without being read here.
        return native != nullptr && parsed &&
               native->application(nullptr, *parsed, optionalText(sourceApplication),
                                   std::any(annotation));
    });
}

void AuthManager_secen_openURLContexts(AuthManagerRef manager, void* scene, const char* const* urls,
                                       size_t count) {
    guarded([&] {
        auto* native = toNative(manager);
        // A NULL array or a count of 0 returns before the manager hears of the event.
        if (native == nullptr || urls == nullptr || count == 0) {
            return;
        }
        // A context whose text is not an address is dropped; the others make the event.
        std::vector<OpenURLContext> contexts;
        contexts.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // Each NULL or unparsable entry is skipped: {valid, NULL, "not an address"} makes an
            // event with one context. An array with no valid entry still reaches the manager, with
            // an empty list.
            if (auto parsed = urls[i] != nullptr ? URL::make(urls[i]) : std::nullopt) {
                contexts.push_back(OpenURLContext{std::move(*parsed)});
            }
        }
        native->scene(scene, contexts);
    });
}

void AuthManager_applicationDidBecomeActiveNotificaionWithSender(AuthManagerRef manager,
                                                                 void* sender) {
    guarded([&] {
        if (auto* native = toNative(manager)) {
            native->applicationDidBecomeActiveNotificaion(sender);
        }
    });
}
