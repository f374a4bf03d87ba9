/*
 * Runs posted tasks one at a time, oldest first, on a detached thread that sleeps on a condition
 * variable whenever the queue is empty.
 */
#include "platform/serial_thread.h"

#include <pthread.h>

#include <utility>

namespace tarlo::platform {

SerialThread::SerialThread(const char* name) : name_(name), thread_([this] { run(); }) {
    thread_.detach();
}

void SerialThread::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void SerialThread::run() {
    pthread_setname_np(pthread_self(), name_);
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock, so post() is not blocked while a task runs.
        task();
    }
}

}  // namespace tarlo::platform
