/*
 * Keeps sessions in a map keyed by the pair (client id, bundle id), with every call under one
 * mutex. `save` overwrites any earlier session for the key, and removing an absent key still
 * reports success. Only `load` can fail, with `notFound`.
 */
#include "tarlo/store/in_memory_token_store.h"

namespace tarlo {

std::optional<TokenStoreError> InMemoryTokenStore::save(const TokenStoreKey& key,
                                                        const StoredSession& session) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign({key.clientId, key.bundleId}, session);
    return std::nullopt;
}

TokenStoreResult<StoredSession> InMemoryTokenStore::load(const TokenStoreKey& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({key.clientId, key.bundleId});
    if (it == entries_.end()) {
        return TokenStoreError(TokenStoreErrorCode::notFound, "nothing is stored in memory");
    }
    return it->second;
}

std::optional<TokenStoreError> InMemoryTokenStore::remove(const TokenStoreKey& key) {
    std::lock_guard lock(mutex_);
    entries_.erase({key.clientId, key.bundleId});
    return std::nullopt;
}

std::shared_ptr<TokenStore> TokenStore::inMemory() {
    return std::make_shared<InMemoryTokenStore>();
}

}  // namespace tarlo
