// The token store port: where a login is kept between runs of the host.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tarlo/export.h"
#include "tarlo/store/stored_session.h"
#include "tarlo/store/token_store_error.h"

namespace tarlo {

/// One entry of a store: the client id the wallet service issued and the host's bundle id (empty
/// when the host has none).
struct TokenStoreKey {
    /// The client id the wallet service issued.
    std::string clientId;
    /// The host's bundle id; empty when it has none.
    std::string bundleId;

    /// Equal when both parts are.
    friend bool operator==(const TokenStoreKey&, const TokenStoreKey&) = default;
};

/// Keeps at most one StoredSession per key.
///
/// Threads: every operation may be called from any thread, concurrently, and may block (a
/// keyring can wait for the user to unlock it, a disk can be slow). The auth manager calls a
/// store only from its own store thread, never from a host's calling thread, the URL session's
/// callback thread or under one of its locks, except a store whose mayBlock() is false, which it
/// calls on the thread at hand (never under its lock).
///
/// Ownership: stores are shared (std::shared_ptr); a manager keeps the store it was given alive.
///
/// The adapters: inMemory() (a manager's default: nothing outlives the process),
/// secretService() (the desktop's keyring) and plaintextFile() (a file only the user can read;
/// plain text on disk, used only when the host asks for it by name).
class TARLO_EXPORT TokenStore {
public:
    virtual ~TokenStore() = default;

    /// Replaces the entry of `key` with `session`; nothing on success.
    virtual std::optional<TokenStoreError> save(const TokenStoreKey& key,
                                                const StoredSession& session) = 0;
    /// The entry of `key`; TokenStoreErrorCode::notFound when there is none. An expired session
    /// is handed back as stored: the caller decides.
    virtual TokenStoreResult<StoredSession> load(const TokenStoreKey& key) = 0;
    /// Removes the entry of `key`; removing an entry that is not there succeeds.
    virtual std::optional<TokenStoreError> remove(const TokenStoreKey& key) = 0;

    /// Whether the store writes tokens where anyone who can read the user's files can read them
    /// (the plain-text file). A host can warn its user.
    virtual bool isPlaintext() const { return false; }
    /// Whether an operation can block; false only for stores that answer from memory at once.
    virtual bool mayBlock() const { return true; }
    /// Where the entries go, for a person: "memory", "the Secret Service (the desktop's
    /// keyring)", "plain-text files in /home/me/.local/state/tarlo".
    virtual std::string description() const = 0;

    /// A new store in this process's memory.
    static std::shared_ptr<TokenStore> inMemory();
    /// The desktop's keyring through the freedesktop Secret Service (libsecret): one item per
    /// key, labelled for a person, in the default collection. Unreachable service or bus, or a
    /// locked collection the user does not unlock: a clear error, nothing written elsewhere.
    static std::shared_ptr<TokenStore> secretService();
    /// Plain-text files, one per key, mode 0600 in a folder of mode 0700: `directory`, or by
    /// default "tarlo" under $XDG_STATE_HOME (~/.local/state when unset or not absolute).
    /// Replaced atomically. isPlaintext() is true.
    static std::shared_ptr<TokenStore> plaintextFile(
        std::optional<std::filesystem::path> directory = std::nullopt);
};

}  // namespace tarlo
