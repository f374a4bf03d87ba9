// The C face of the token stores.
#include <string>

#include "capi/handles.h"

using tarlo::StoredSession;
using tarlo::TokenStore;
using tarlo::TokenStoreError;
using tarlo::TokenStoreErrorCode;
using tarlo::TokenStoreKey;
using namespace tarlo::capi;

namespace {

// The handle shares ownership of the store.
TokenStoreRef wrap(std::shared_ptr<TokenStore> store) {
    return makeHandle<TarloTokenStoreObject>(std::move(store));
}

/// Fills the caller's error and message; either may be NULL.
bool fail(TarloErrorInfo* error, char** message, const TokenStoreError& failure) noexcept {
    // The domain points at a constant, so the caller need not free it.
    if (error != nullptr) {
        error->domain = TARLO_TOKEN_STORE_ERROR_DOMAIN;
        error->code = static_cast<int>(failure.code());
        error->message = nullptr;  // the message is handed over on its own, owned
        error->httpStatus = 0;
    }
    // The caller frees this copy with tarlo_free; it is NULL if allocation fails.
    if (message != nullptr) {
        *message = copyText(failure.message());
    }
    return false;
}

// Used for the caller's own mistakes, so the domain is the general one and not the token store's.
bool failBadParameters(TarloErrorInfo* error, char** message, const char* why) noexcept {
    if (error != nullptr) {
        error->domain = TARLO_ERROR_DOMAIN;
        error->code = static_cast<int>(tarlo::TarloError::badParameters);
        error->message = nullptr;
        error->httpStatus = 0;
    }
    if (message != nullptr) {
        *message = copyText(why);
    }
    return false;
}

// Run first in every call, so that on success the outputs read as no error and no message.
void clear(TarloErrorInfo* error, char** message) noexcept {
    if (error != nullptr) {
        error->domain = nullptr;
        error->code = 0;
        error->message = nullptr;
        error->httpStatus = 0;
    }
    if (message != nullptr) {
        *message = nullptr;
    }
}

// A NULL bundle id becomes "", so NULL and "" address the same saved session.
TokenStoreKey keyOf(const char* clientId, const char* bundleId) {
    return TokenStoreKey{clientId, bundleId != nullptr ? bundleId : ""};
}

}  // namespace

TokenStoreRef TokenStore_initInMemory(void) {
    return guarded(TokenStoreRef{}, [] { return wrap(TokenStore::inMemory()); });
}

TokenStoreRef TokenStore_initSecretService(void) {
    return guarded(TokenStoreRef{}, [] { return wrap(TokenStore::secretService()); });
}

// NULL passes no directory, leaving the choice to TokenStore::plaintextFile.
TokenStoreRef TokenStore_initPlaintextFileInDirectory(const char* directory) {
    return guarded(TokenStoreRef{}, [&] {
        return wrap(TokenStore::plaintextFile(
            directory != nullptr ? std::optional<std::filesystem::path>(directory) : std::nullopt));
    });
}

void TokenStore_release(TokenStoreRef store) {
    guarded([&] { releaseHandle(store); });
}

// False also for a NULL or released handle.
bool TokenStore_isPlaintext(TokenStoreRef store) {
    return guarded(false, [&] {
        auto object = sharedObject(store);
        return object != nullptr && object->isPlaintext();
    });
}

// The caller frees the text with tarlo_free.
char* TokenStore_description(TokenStoreRef store) {
    return guarded<char*>(nullptr, [&] {
        auto object = sharedObject(store);
        return object != nullptr ? copyText(object->description()) : nullptr;
    });
}

bool TokenStore_saveSession_clientId_bundleId(TokenStoreRef store, const char* sessionJSON,
                                              const char* clientId, const char* bundleId,
                                              TarloErrorInfo* error, char** message) {
    // Cleared outside guarded so the outputs are defined whatever happens inside.
    clear(error, message);
    return guarded(false, [&] {
        auto object = sharedObject(store);
        if (object == nullptr || sessionJSON == nullptr || clientId == nullptr) {
            return failBadParameters(error, message, "store, session JSON and client id needed");
        }
        // JSON that is not a session is reported as a bad parameter, before the store is touched.
        auto session = StoredSession::fromJSON(sessionJSON);
        if (!session) {
            return failBadParameters(error, message, "the text is not a session's JSON form");
        }
        // Any store failure is passed on with the store's own code and message.
        if (auto failure = object->save(keyOf(clientId, bundleId), *session)) {
            return fail(error, message, *failure);
        }
        return true;
    });
}

// On success, returns the session as malloc'd JSON text that the caller frees with tarlo_free. On
// failure, returns NULL with error and message filled.
char* TokenStore_loadSessionWithClientId_bundleId(TokenStoreRef store, const char* clientId,
                                                  const char* bundleId, TarloErrorInfo* error,
                                                  char** message) {
    clear(error, message);
    return guarded<char*>(nullptr, [&]() -> char* {
        auto object = sharedObject(store);
        if (object == nullptr || clientId == nullptr) {
            failBadParameters(error, message, "store and client id needed");
            return nullptr;
        }
        auto loaded = object->load(keyOf(clientId, bundleId));
        if (!loaded.ok()) {
            fail(error, message, loaded.error());
            return nullptr;
        }
        // A loaded session that cannot be turned back into JSON is reported with the corrupt code.
        auto json = loaded.value().toJSON();
        if (!json) {
            fail(error, message,
                 TokenStoreError(TokenStoreErrorCode::corrupt, "the session cannot be written"));
            return nullptr;
        }
        return copyText(*json);
    });
}

// Store failures keep the store's code. Missing arguments report bad parameters.
bool TokenStore_removeSessionWithClientId_bundleId(TokenStoreRef store, const char* clientId,
                                                   const char* bundleId, TarloErrorInfo* error,
                                                   char** message) {
    clear(error, message);
    return guarded(false, [&] {
        auto object = sharedObject(store);
        if (object == nullptr || clientId == nullptr) {
            return failBadParameters(error, message, "store and client id needed");
        }
        if (auto failure = object->remove(keyOf(clientId, bundleId))) {
            return fail(error, message, *failure);
        }
        return true;
    });
}
