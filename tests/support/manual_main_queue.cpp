/*
 * Lets a test run main-queue tasks by hand. The constructor installs an executor that only appends
 * tasks to a locked deque, and drain() pops and runs them one at a time on the caller's thread.
 * RecordingApplication answers canOpenURL from a fixed set of schemes and records every URL it is
 * asked to open.
 */
#include "support/manual_main_queue.h"

namespace tarlo::test {

ManualMainQueue::ManualMainQueue() {
    platform::MainQueue::setExecutor([this](platform::MainQueue::Task task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    });
}

ManualMainQueue::~ManualMainQueue() {
    platform::MainQueue::setExecutor(nullptr);
}

std::size_t ManualMainQueue::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) {
                return ran;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock, so a task can submit more tasks, which this same loop then runs.
        task();
        ++ran;
    }
}

std::size_t ManualMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool RecordingApplication::canOpenURL(const platform::URL& url) {
    return schemes_.count(url.scheme()) > 0;
}

void RecordingApplication::openURL(const platform::URL& url) {
    std::lock_guard lock(mutex_);
    opened_.push_back(url.absoluteString());
}

std::vector<std::string> RecordingApplication::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace tarlo::test
