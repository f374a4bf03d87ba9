/*
 * Keeps one manager's completion executor behind a mutex and runs each task either inline or
 * through that executor.
 */
#include "auth/completion_router.h"

namespace tarlo::detail {

void CompletionRouter::setExecutor(platform::MainQueue::Executor executor) {
    std::lock_guard lock(mutex_);
    executor_ = std::move(executor);
}

platform::MainQueue::Executor CompletionRouter::executor() const {
    std::lock_guard lock(mutex_);
    return executor_;
}

void CompletionRouter::deliver(platform::MainQueue::Task task) const {
    // A copy taken under the lock, so the task or the executor can call setExecutor without
    // deadlock.
    auto executor = this->executor();
    if (!executor) {
        task();
        return;
    }
    executor(std::move(task));
}

}  // namespace tarlo::detail
