// The operating system's token stores, chosen here.
#include "platform/linux/store/plaintext_file_token_store.h"
#include "platform/linux/store/secret_service_token_store.h"

namespace tarlo {

// Each call makes a new, separate store.
std::shared_ptr<TokenStore> TokenStore::secretService() {
    return std::make_shared<platform::linux_adapter::SecretServiceTokenStore>();
}

// With no directory, defaultDirectory() picks one; if that is empty, every operation of the store
// fails as unavailable.
std::shared_ptr<TokenStore> TokenStore::plaintextFile(
    std::optional<std::filesystem::path> directory) {
    return std::make_shared<platform::linux_adapter::PlaintextFileTokenStore>(
        directory ? std::move(*directory)
                  : platform::linux_adapter::PlaintextFileTokenStore::defaultDirectory());
}

}  // namespace tarlo
