// The operating system's token stores on Windows: not made yet. Both factories give a store that
// refuses every operation with a clear error, so that a host asking for one learns it at once and
// nothing is kept where it did not ask for it.
#include <utility>

#include "tarlo/store/token_store.h"

namespace tarlo {

namespace {

class UnsupportedTokenStore final : public TokenStore {
public:
    explicit UnsupportedTokenStore(std::string name) : name_(std::move(name)) {}

    std::optional<TokenStoreError> save(const TokenStoreKey&, const StoredSession&) override {
        return refusal();
    }
    TokenStoreResult<StoredSession> load(const TokenStoreKey&) override { return refusal(); }
    std::optional<TokenStoreError> remove(const TokenStoreKey&) override { return refusal(); }
    bool mayBlock() const override { return false; }
    std::string description() const override { return name_ + " (not supported on this platform)"; }

private:
    TokenStoreError refusal() const {
        return TokenStoreError(TokenStoreErrorCode::unavailable,
                               name_ + " is not supported on this platform");
    }

    std::string name_;
};

}  // namespace

std::shared_ptr<TokenStore> TokenStore::secretService() {
    return std::make_shared<UnsupportedTokenStore>("the Secret Service");
}

std::shared_ptr<TokenStore> TokenStore::plaintextFile(std::optional<std::filesystem::path>) {
    return std::make_shared<UnsupportedTokenStore>("the plain-text file store");
}

}  // namespace tarlo
