/*
 * Provides a task loop that any thread can feed and one thread drains, and installs it as the
 * library's main queue. post and postAfter insert tasks under the mutex into a list sorted by due
 * time and then by posting order, and wake the waiting thread. run, on the loop's thread, takes
 * due tasks through next until a done predicate holds or the deadline passes. MainQueueOnLoop
 * routes MainQueue onto the loop for its lifetime.
 */
#include "main_loop.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include <algorithm>

#include "tarlo/platform/main_queue.h"

namespace tarlo::cli {

#ifndef _WIN32
void blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}
#endif

void MainLoop::post(Task task) {
    postAfter(std::chrono::milliseconds(0), std::move(task));
}

void MainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(mutex_);
        Timed timed{Clock::now() + delay, order_++, std::move(task)};
        // upper_bound on the pair (due, order) places the task after every task due no later than
        // it. order_ is strictly increasing, so tasks with equal due times run in the order they
        // were posted.
        auto later = std::upper_bound(
            tasks_.begin(), tasks_.end(), timed, [](const Timed& a, const Timed& b) {
                return a.due < b.due || (a.due == b.due && a.order < b.order);
            });
        tasks_.insert(later, std::move(timed));
    }
    wake_.notify_one();
}

std::optional<MainLoop::Task> MainLoop::next(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto now = Clock::now();
        if (!tasks_.empty() && tasks_.front().due <= now) {
            Task task = std::move(tasks_.front().task);
            tasks_.erase(tasks_.begin());
            return task;
        }
        if (now >= until) {
            return std::nullopt;
        }
        auto wakeAt = until;
        if (!tasks_.empty()) {
            wakeAt = std::min(wakeAt, tasks_.front().due);
        }
        // Sleeps until the earlier of the limit and the first task's due time. A post wakes it
        // early, and the loop then re-reads the clock, which also covers spurious wakeups and
        // tasks inserted ahead of the old first one.
        wake_.wait_until(lock, wakeAt);
    }
}

bool MainLoop::run(const std::function<bool()>& done, Clock::time_point deadline,
                   const std::function<void()>& beforeTask, std::chrono::milliseconds tick) {
    for (;;) {
        if (beforeTask) {
            beforeTask();
        }
        if (done()) {
            return true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        // The wait is capped at one tick, so done and beforeTask are checked at least that often
        // even when no task arrives. beforeTask also runs right before each task.
        auto task = next(std::min(deadline, now + tick));
        if (task) {
            if (beforeTask) {
                beforeTask();
            }
            (*task)();
        }
    }
}

void MainLoop::discard() {
    std::vector<Timed> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
    }
    // The tasks are destroyed here, outside the lock.
}

MainQueueOnLoop::MainQueueOnLoop(std::shared_ptr<MainLoop> loop) {
    platform::MainQueue::setExecutor(
        [loop = std::move(loop)](platform::MainQueue::Task task) { loop->post(std::move(task)); });
}

MainQueueOnLoop::~MainQueueOnLoop() {
    platform::MainQueue::setExecutor({});
}

}  // namespace tarlo::cli
