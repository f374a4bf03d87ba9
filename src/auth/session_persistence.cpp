#include "auth/session_persistence.h"

#include "store/store_thread.h"
#include "tarlo/config/tarlo_app.h"

namespace tarlo::detail {

SessionPersistence::SessionPersistence() : store_(TokenStore::inMemory()) {}

void SessionPersistence::setStore(std::shared_ptr<TokenStore> store) {
    std::lock_guard lock(mutex_);
    store_ = store != nullptr ? std::move(store) : TokenStore::inMemory();
}

std::shared_ptr<TokenStore> SessionPersistence::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

void SessionPersistence::run(bool mayBlock, std::function<void()> task) {
    bool now = false;
    {
        std::lock_guard lock(mutex_);
        // A store that never blocks is called at once, unless work of ours still waits on the
        // store thread (for a store set before, or a flush): then it queues behind, in order.
        now = !mayBlock && queued_ == 0;
        if (!now) {
            ++queued_;
        }
    }
    if (now) {
        task();
        return;
    }
    StoreThread::post([self = shared_from_this(), task = std::move(task)] {
        task();
        std::lock_guard lock(self->mutex_);
        --self->queued_;
    });
}

void SessionPersistence::write(SessionWrite write) {
    auto target = store();
    run(target->mayBlock(), [self = shared_from_this(), target, write = std::move(write)] {
        self->apply(target, write);
    });
}

void SessionPersistence::apply(const std::shared_ptr<TokenStore>& store,
                               const SessionWrite& write) {
    std::optional<TokenStoreError> failure;
    {
        std::lock_guard order(applyMutex_);
        if (write.generation <= applied_) {
            return;  // a newer state of the login has been written already
        }
        applied_ = write.generation;
        failure = write.session ? store->save(write.key, *write.session) : store->remove(write.key);
    }
    if (failure) {
        TarloApp::shared().printLog({"tarlo: the login could not be",
                                     write.session ? "kept in" : "removed from",
                                     store->description() + ":", failure->description()});
    }
    std::lock_guard lock(mutex_);
    lastError_ = std::move(failure);
}

void SessionPersistence::load(TokenStoreKey key, std::uint64_t generation,
                              std::function<void(TokenStoreResult<StoredSession>)> then) {
    auto target = store();
    auto task = [self = shared_from_this(), target, key = std::move(key), generation,
                 then = std::move(then)] {
        std::optional<TokenStoreResult<StoredSession>> result;
        {
            std::lock_guard order(self->applyMutex_);
            result.emplace(target->load(key));
            if (result->ok() && result->value().isExpired() && self->applied_ <= generation) {
                // An expired token is of no use to anyone: it goes.
                if (auto failure = target->remove(key)) {
                    TarloApp::shared().printLog(
                        {"tarlo: an expired login could not be removed from",
                         target->description() + ":", failure->description()});
                }
            }
        }
        then(std::move(*result));
    };
    run(target->mayBlock(), std::move(task));
}

void SessionPersistence::flush(std::function<void(std::optional<TokenStoreError>)> completion) {
    auto report = [self = shared_from_this(), completion = std::move(completion)] {
        std::optional<TokenStoreError> failure;
        {
            std::lock_guard lock(self->mutex_);
            failure = self->lastError_;
        }
        completion(std::move(failure));
    };
    // At once when nothing of ours waits on the store thread: every write has been made then.
    run(/*mayBlock=*/false, std::move(report));
}

}  // namespace tarlo::detail
