// The library's store thread: one serial thread on which token store calls that may block run,
// away from the host's threads, the URL session's callback thread and every library lock.
#pragma once

#include <functional>

namespace tarlo::detail {

class StoreThread {
public:
    using Task = std::function<void()>;

    /// Runs the task on the store thread after every task posted before it. The thread
    /// ("tarlo-store") starts with the first task and lives until the process ends.
    static void post(Task task);
    /// Whether the thread has been started.
    static bool started();
};

}  // namespace tarlo::detail
