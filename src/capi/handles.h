// What the C face's handles hold, and the conversions every C function shares.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/auth/completion.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/sign/memo.h"
#include "tarlo/sign/message_data.h"
#include "tarlo/store/token_store.h"
#include "tarlo/tarlo.h"

// A sign item handle holds one reference to the shared native object. AuthManagerRef and
// TarloAppRef are the native objects' addresses themselves (see capi::toNative).
struct TarloMessageDataObject {
    std::shared_ptr<tarlo::MessageData> object;
};
struct TarloMemoObject {
    std::shared_ptr<tarlo::Memo> object;
};
struct TarloHashDataObject {
    std::shared_ptr<tarlo::HashData> object;
};
struct TarloTokenStoreObject {
    std::shared_ptr<tarlo::TokenStore> object;
};
struct TarloMainQueueTaskObject {
    tarlo::platform::MainQueue::Task task;
};

namespace tarlo::capi {

inline AuthManager* toNative(AuthManagerRef manager) {
    return reinterpret_cast<AuthManager*>(manager);
}
inline AuthManagerRef toHandle(AuthManager* manager) {
    return reinterpret_cast<AuthManagerRef>(manager);
}
inline TarloApp* toNative(TarloAppRef app) {
    return reinterpret_cast<TarloApp*>(app);
}
inline TarloAppRef toHandle(TarloApp* app) {
    return reinterpret_cast<TarloAppRef>(app);
}
/// The shared object a sign item handle holds; null for a NULL handle.
template <class Handle>
auto sharedObject(Handle handle) -> decltype(handle->object) {
    return handle != nullptr ? handle->object : nullptr;
}

/// A copy of the text in memory that tarlo_free releases; NULL when out of memory.
char* copyText(std::string_view text) noexcept;
/// As copyText, NULL for an absent text.
char* copyOptionalText(const std::optional<std::string>& text) noexcept;
/// NULL becomes absent.
std::optional<std::string> optionalText(const char* text);

/// Calls the callback with (false, NULL, badParameters). Does nothing for a NULL callback.
void reportBadParameters(TarloFlagCallback callback, void* context) noexcept;
/// A flag-form completion that hands each outcome to the C callback: the JSON object as text, or
/// the error's domain and code. A NULL callback drops the outcome.
FlagCompletion flagCompletion(TarloFlagCallback callback, void* context);

/// Runs `body` and returns its result; returns `fallback` when it throws.
template <class Result, class Body>
Result guarded(Result fallback, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

/// Runs `body`; swallows anything it throws.
template <class Body>
void guarded(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace tarlo::capi
