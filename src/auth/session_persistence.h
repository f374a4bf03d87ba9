// How an auth manager keeps its login in a token store: writes in the order the manager made
// them, store calls that may block on the store thread, failures reported to the log and kept
// for flush().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tarlo/store/token_store.h"

namespace tarlo::detail {

/// One state of the manager's login to be written: the session under `key`, or (no session)
/// the entry's removal. Generations grow with every change the manager makes; a write older than
/// one already written is dropped.
struct SessionWrite {
    std::uint64_t generation = 0;
    TokenStoreKey key;
    std::optional<StoredSession> session;
};

class SessionPersistence : public std::enable_shared_from_this<SessionPersistence> {
public:
    SessionPersistence();

    /// nullptr: a new store in memory.
    void setStore(std::shared_ptr<TokenStore> store);
    std::shared_ptr<TokenStore> store() const;

    /// Writes on the store thread (at once for a store that never blocks). Never blocks the
    /// caller on a store that may block; call it without holding a lock.
    void write(SessionWrite write);

    /// Loads the entry of `key` and hands the outcome to `then`, on the store thread (at once
    /// for a store that never blocks). An expired session is removed from the store, unless a
    /// write newer than `generation` has been made since.
    void load(TokenStoreKey key, std::uint64_t generation,
              std::function<void(TokenStoreResult<StoredSession>)> then);

    /// Calls `completion` once every write queued before has been made, with the failure of the
    /// last write (none when it succeeded or nothing was written).
    void flush(std::function<void(std::optional<TokenStoreError>)> completion);

private:
    /// Runs `task` on the store thread, or at once when it cannot block and the store thread has
    /// nothing of ours queued.
    void run(bool mayBlock, std::function<void()> task);
    void apply(const std::shared_ptr<TokenStore>& store, const SessionWrite& write);

    mutable std::mutex mutex_;  // store_, lastError_, queued_
    std::shared_ptr<TokenStore> store_;
    std::optional<TokenStoreError> lastError_;
    std::uint64_t queued_ = 0;  // tasks of this object on the store thread, not yet run

    std::mutex applyMutex_;  // orders the store calls of writes (and of an expired removal)
    std::uint64_t applied_ = 0;
};

}  // namespace tarlo::detail
