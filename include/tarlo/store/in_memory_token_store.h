// A token store in this process's memory: the default, nothing outlives the process.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "tarlo/store/token_store.h"

namespace tarlo {

/// Keeps the entries in a map. Thread-safe; never blocks (mayBlock() is false).
class TARLO_EXPORT InMemoryTokenStore final : public TokenStore {
public:
    std::optional<TokenStoreError> save(const TokenStoreKey& key,
                                        const StoredSession& session) override;
    TokenStoreResult<StoredSession> load(const TokenStoreKey& key) override;
    std::optional<TokenStoreError> remove(const TokenStoreKey& key) override;
    bool mayBlock() const override { return false; }
    std::string description() const override { return "memory"; }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, StoredSession> entries_;
};

}  // namespace tarlo
