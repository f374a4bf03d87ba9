// The token store in the desktop's keyring, through the freedesktop Secret Service (libsecret).
#pragma once

#include "tarlo/store/token_store.h"

namespace tarlo::platform::linux_adapter {

/// One item per key in the default collection, under the library's own schema "tarlo.Session"
/// with the attributes "client_id" and "bundle_id", labelled for a person ("tarlo wallet login:
/// com.example.host (client id demo.app)"). The secret is the session's stored JSON form.
///
/// Every operation talks to the session bus and may wait for the user to unlock the keyring.
/// Failures: no session bus or no Secret Service on it: unavailable; a locked collection that
/// stays locked (the user dismissed the prompt, no prompt can be shown): locked; anything the
/// service refuses: failed. Nothing is ever written anywhere else.
///
/// The library turns off GLib's "exit the process when the session bus goes away" on the shared
/// session bus connection, so a bus that ends takes a store operation with it, not the host.
class SecretServiceTokenStore final : public TokenStore {
public:
    std::optional<TokenStoreError> save(const TokenStoreKey& key,
                                        const StoredSession& session) override;
    TokenStoreResult<StoredSession> load(const TokenStoreKey& key) override;
    std::optional<TokenStoreError> remove(const TokenStoreKey& key) override;
    std::string description() const override {
        return "the Secret Service (the desktop's keyring)";
    }

    /// The label an item of `key` gets.
    static std::string label(const TokenStoreKey& key);
};

}  // namespace tarlo::platform::linux_adapter
