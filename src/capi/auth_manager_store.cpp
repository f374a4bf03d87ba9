// The C face of the auth manager's token store.
#include "capi/handles.h"

using tarlo::AuthManager;
using tarlo::StoredSession;
using tarlo::TokenStoreError;
using tarlo::TokenStoreResult;
using namespace tarlo::capi;

namespace {

void deliverFailure(TarloStoreCallback callback, void* context, const char* domain, int code,
                    const std::string& message) {
    // The error info lives on this stack frame, so its pointers, and the message passed a second
    // time as plain text, hold only while the callback runs.
    const TarloErrorInfo info{domain, code, message.c_str(), 0};
    callback(false, nullptr, &info, message.c_str(), context);
}

void deliver(TarloStoreCallback callback, void* context, const TokenStoreError& error) {
    deliverFailure(callback, context, TARLO_TOKEN_STORE_ERROR_DOMAIN,
                   static_cast<int>(error.code()), error.message());
}

void reportBadParameters(TarloStoreCallback callback, void* context) noexcept {
    // A NULL callback means there is no one to tell; the call out to host code is wrapped in
    // guarded.
    if (callback != nullptr) {
        guarded([&] {
            deliverFailure(callback, context, TARLO_ERROR_DOMAIN,
                           static_cast<int>(tarlo::TarloError::badParameters),
                           "a manager handle is needed");
        });
    }
}

}  // namespace

bool AuthManager_setTokenStore(AuthManagerRef manager, TokenStoreRef store) {
    return guarded(false, [&] {
        auto* native = toNative(manager);
        // A NULL store is passed on. A non-NULL handle that checked rejects returns false and
        // leaves the manager's store as it was.
        if (native == nullptr || (store != nullptr && checked(store) == nullptr)) {
            return false;
        }
        native->setTokenStore(sharedObject(store));
        return true;
    });
}

TokenStoreRef AuthManager_tokenStore(AuthManagerRef manager) {
    return guarded(TokenStoreRef{}, [&]() -> TokenStoreRef {
        auto* native = toNative(manager);
        if (native == nullptr) {
            return nullptr;
        }
        auto kept = native->tokenStore();
        // A new handle is made on each call around the store the manager keeps; a manager with no
        // store gives NULL.
        return kept != nullptr ? makeHandle<TarloTokenStoreObject>(std::move(kept)) : nullptr;
    });
}

void AuthManager_restoreSession(AuthManagerRef manager, TarloStoreCallback callback,
                                void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            reportBadParameters(callback, context);
            return;
        }
        // A NULL callback does not stop the restore: the check is made only when the outcome
        // arrives, and the outcome is then dropped.
        native->restoreSession([callback, context](TokenStoreResult<StoredSession> outcome) {
            if (callback == nullptr) {
                return;
            }
            guarded([&] {
                if (!outcome.ok()) {
                    deliver(callback, context, outcome.error());
                    return;
                }
                // A session with no JSON form is still reported as success, with the text "{}".
                auto json = outcome.value().toJSON().value_or("{}");
                callback(true, json.c_str(), nullptr, nullptr, context);
            });
        });
    });
}

void AuthManager_flushTokenStore(AuthManagerRef manager, TarloStoreCallback callback,
                                 void* context) {
    guarded([&] {
        auto* native = toNative(manager);
        if (native == nullptr) {
            reportBadParameters(callback, context);
            return;
        }
        native->flushTokenStore([callback, context](std::optional<TokenStoreError> failure) {
            if (callback == nullptr) {
                return;
            }
            guarded([&] {
                if (failure) {
                    deliver(callback, context, *failure);
                } else {
                    // Success carries no text and no error info.
                    callback(true, nullptr, nullptr, nullptr, context);
                }
            });
        });
    });
}
