#include "tarlo/platform/main_queue.h"

#include <mutex>
#include <utility>

#include "platform/serial_thread.h"

namespace tarlo::platform {

namespace {

struct ExecutorSlot {
    std::mutex mutex;
    MainQueue::Executor executor;
};

ExecutorSlot& executorSlot() {
    static ExecutorSlot* slot = new ExecutorSlot();  // lives until the process ends
    return *slot;
}

SerialThread& ownThread() {
    // The library's own main queue: one serial thread, started on first use.
    static SerialThread* thread = new SerialThread("tarlo-main");  // lives until the process ends
    return *thread;
}

}  // namespace

void MainQueue::async(Task task) {
    Executor executor;
    {
        auto& slot = executorSlot();
        std::lock_guard lock(slot.mutex);
        executor = slot.executor;
    }
    if (executor) {
        executor(std::move(task));
    } else {
        ownThread().post(std::move(task));
    }
}

void MainQueue::setExecutor(Executor executor) {
    auto& slot = executorSlot();
    Executor previous;
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.executor, std::move(executor));
}

}  // namespace tarlo::platform
