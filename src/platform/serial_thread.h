// A named thread that runs posted tasks one at a time, in the order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarlo::platform {

/// Started by the constructor and detached: it lives until the process ends, so make it once
/// and never destroy it (the library's process-wide queues hold one each in a leaked static).
/// post() may be called from any thread.
class SerialThread {
public:
    using Task = std::function<void()>;

    /// `name` (at most 15 characters) names the thread for debuggers and tests.
    explicit SerialThread(const char* name);
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;

    void post(Task task);

private:
    void run();

    const char* name_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace tarlo::platform
