// What the C face's handles hold, and the conversions every C function shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarlo/auth/auth_manager.h"
#include "tarlo/auth/completion.h"
#include "tarlo/config/tarlo_app.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/main_queue.h"
#include "tarlo/sign/hash_data.h"
#include "tarlo/sign/memo.h"
#include "tarlo/sign/message_data.h"
#include "tarlo/store/token_store.h"
#include "tarlo/tarlo.h"

namespace tarlo::capi {

/// The kind of a handle: the tag each handle object carries while it is alive.
enum class HandleTag : std::uint32_t {
    released = 0,
    authManager = 0x544c4d31,       // "TLM1"
    app = 0x544c4131,               // "TLA1"
    messageData = 0x544c4431,       // "TLD1"
    memo = 0x544c4f31,              // "TLO1"
    hashData = 0x544c4831,          // "TLH1"
    mainQueueTask = 0x544c5131,     // "TLQ1"
    tokenStore = 0x544c5331,        // "TLS1"
    redirectListener = 0x544c5231,  // "TLR1"
    openReport = 0x544c4f52,        // "TLOR"
};

/// Records a new handle as alive with its tag.
void registerHandle(const void* handle, HandleTag tag);
/// Forgets a handle; true when it was alive with this tag (and so may be freed now).
bool unregisterHandle(const void* handle, HandleTag tag);
/// Whether the handle is alive with this tag. The check reads the table of live handles, never
/// the handle itself: a released or foreign pointer is refused without being dereferenced.
bool isLiveHandle(const void* handle, HandleTag tag);

}  // namespace tarlo::capi

// A sign item handle holds one reference to the shared native object. A manager or
// configuration handle points at the native object; only handles from `_init` own it.
struct TarloAuthManagerObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::authManager;
    tarlo::capi::HandleTag tag = kTag;
    tarlo::AuthManager* native;
    std::unique_ptr<tarlo::AuthManager> owned;
};
struct TarloAppObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::app;
    tarlo::capi::HandleTag tag = kTag;
    tarlo::TarloApp* native;
    std::unique_ptr<tarlo::TarloApp> owned;
};
struct TarloMessageDataObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::messageData;
    tarlo::capi::HandleTag tag = kTag;
    std::shared_ptr<tarlo::MessageData> object;
};
struct TarloMemoObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::memo;
    tarlo::capi::HandleTag tag = kTag;
    std::shared_ptr<tarlo::Memo> object;
};
struct TarloHashDataObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::hashData;
    tarlo::capi::HandleTag tag = kTag;
    std::shared_ptr<tarlo::HashData> object;
};
struct TarloTokenStoreObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::tokenStore;
    tarlo::capi::HandleTag tag = kTag;
    std::shared_ptr<tarlo::TokenStore> object;
};
struct TarloOpenReportObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::openReport;
    tarlo::capi::HandleTag tag = kTag;
    tarlo::platform::Application::OpenCompletion completion;
};
struct TarloMainQueueTaskObject {
    static constexpr auto kTag = tarlo::capi::HandleTag::mainQueueTask;
    tarlo::capi::HandleTag tag = kTag;
    tarlo::platform::MainQueue::Task task;
};

namespace tarlo::capi {

/// A new handle, registered as alive. Throws only when memory is exhausted.
template <class Object, class... Fields>
Object* makeHandle(Fields&&... fields) {
    auto handle = std::make_unique<Object>(Object{Object::kTag, std::forward<Fields>(fields)...});
    registerHandle(handle.get(), Object::kTag);
    return handle.release();
}

/// The handle when it is alive and of its own kind; null for NULL, a released handle or a
/// pointer that is no handle of this kind.
template <class Object>
Object* checked(Object* handle) {
    return handle != nullptr && isLiveHandle(handle, Object::kTag) ? handle : nullptr;
}

/// Frees a handle made by makeHandle; does nothing for NULL, a released handle or a foreign
/// pointer.
template <class Object>
void releaseHandle(Object* handle) {
    if (handle != nullptr && unregisterHandle(handle, Object::kTag)) {
        handle->tag = HandleTag::released;
        delete handle;
    }
}

/// The native manager or configuration of a live handle; null otherwise.
inline AuthManager* toNative(AuthManagerRef manager) {
    auto* handle = checked(manager);
    return handle != nullptr ? handle->native : nullptr;
}
inline TarloApp* toNative(TarloAppRef app) {
    auto* handle = checked(app);
    return handle != nullptr ? handle->native : nullptr;
}
/// The shared object a live sign item handle holds; null otherwise.
template <class Handle>
auto sharedObject(Handle handle) -> decltype(handle->object) {
    auto* live = checked(handle);
    return live != nullptr ? live->object : nullptr;
}

/// The sign items of `count` handles; a NULL or dead handle becomes a null item, which the
/// manager refuses with badParameters.
inline std::vector<std::shared_ptr<tarlo::HashData>> signItems(const HashDataRef* hashDatas,
                                                               size_t count) {
    std::vector<std::shared_ptr<tarlo::HashData>> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        items.push_back(sharedObject(hashDatas[i]));
    }
    return items;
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
