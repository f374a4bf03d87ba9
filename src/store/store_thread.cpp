#include "store/store_thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarlo::detail {

namespace {

std::atomic<bool> threadStarted{false};

class SerialStoreThread {
public:
    SerialStoreThread() : thread_([this] { run(); }) {
        thread_.detach();
        threadStarted.store(true);
    }

    void post(StoreThread::Task task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), "tarlo-store");
        for (;;) {
            StoreThread::Task task;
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
    std::deque<StoreThread::Task> tasks_;
    std::thread thread_;
};

SerialStoreThread& storeThread() {
    static SerialStoreThread* thread = new SerialStoreThread();  // lives until the process ends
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
