/*
 * Creates the store's serial thread lazily, on the first post. The function-local static makes
 * that creation happen once, and `started()` reports true from then on.
 */
#include "store/store_thread.h"

#include <atomic>

#include "platform/serial_thread.h"

namespace tarlo::detail {

namespace {

std::atomic<bool> threadStarted{false};

platform::SerialThread& storeThread() {
    static platform::SerialThread* thread = [] {
        auto* made = new platform::SerialThread("tarlo-store");  // lives until the process ends
        threadStarted.store(true);
        return made;
    }();
    return *thread;
}

}  // namespace

void StoreThread::post(Task task) {
    storeThread().post(std::move(task));
}

bool StoreThread::started() {
    return threadStarted.load();
}

}  // namespace tarlo::detail
