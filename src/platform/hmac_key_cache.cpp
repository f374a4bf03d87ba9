#include "tarlo/platform/hmac_key_cache.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarlo::platform {

namespace {

using Context = std::unique_ptr<KeyedHMACSHA256>;

/// More free contexts than threads that sign at the same time are never needed; the bound only
/// keeps a burst of threads from leaving many behind.
constexpr std::size_t kMaxFreeContexts = 16;

struct Cache {
    std::mutex mutex;
    std::vector<Context> free;     // all keyed with the same key
    std::uint64_t generation = 0;  // advanced by every wipe
};

Cache& cache() {
    static Cache* instance = new Cache();  // lives until the process ends
    return *instance;
}

}  // namespace

std::optional<SHA256Digest> HMACKeyCache::authenticationCode(ByteView key, ByteView message) {
    Cache& shared = cache();
    Context context;
    std::vector<Context> stale;  // destroyed after the lock is released
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shared.mutex);
        generation = shared.generation;
        if (!shared.free.empty()) {
            if (shared.free.back()->hasKey(key)) {
                context = std::move(shared.free.back());
                shared.free.pop_back();
            } else {
                stale.swap(shared.free);
            }
        }
    }
    stale.clear();
    if (!context) {
        context = KeyedHMACSHA256::make(key);
        if (!context) {
            return std::nullopt;
        }
    }
    auto code = context->authenticationCode(message);
    {
        std::lock_guard lock(shared.mutex);
        // Kept only when no wipe came in between; a context of another key replaces the others.
        if (generation == shared.generation) {
            if (!shared.free.empty() && !shared.free.front()->hasKey(key)) {
                stale.swap(shared.free);
            }
            if (shared.free.size() < kMaxFreeContexts) {
                shared.free.push_back(std::move(context));
            }
        }
    }
    return code;  // `context` and `stale`, if still held, are destroyed here, unlocked
}

void HMACKeyCache::wipe() {
    Cache& shared = cache();
    std::vector<Context> wiped;
    {
        std::lock_guard lock(shared.mutex);
        ++shared.generation;
        wiped.swap(shared.free);
    }
}

}  // namespace tarlo::platform
