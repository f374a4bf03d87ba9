#include "tarlo/platform/main_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tarlo::platform {

namespace {

/// The library's own main queue: one serial thread, started on first use, living until the
/// process ends.
class SerialThread {
public:
    SerialThread() : thread_([this] { run(); }) { thread_.detach(); }

    void submit(MainQueue::Task task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "tarlo-main");
        for (;;) {
            MainQueue::Task task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<MainQueue::Task> tasks_;
    std::thread thread_;
};

struct ExecutorSlot {
    std::mutex mutex;
    MainQueue::Executor executor;
};

ExecutorSlot& executorSlot() {
    static ExecutorSlot* slot = new ExecutorSlot();  // lives until the process ends
    return *slot;
}

SerialThread& ownThread() {
    static SerialThread* thread = new SerialThread();  // lives until the process ends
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
        ownThread().submit(std::move(task));
    }
}

void MainQueue::setExecutor(Executor executor) {
    auto& slot = executorSlot();
    Executor previous;
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.executor, std::move(executor));
}

}  // namespace tarlo::platform
