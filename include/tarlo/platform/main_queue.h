// The main queue: where the library opens the wallet application.
#pragma once

#include <functional>

#include "tarlo/export.h"

namespace tarlo::platform {

/// Asynchronous submission to the host's main thread.
class TARLO_EXPORT MainQueue {
public:
    /// Work to run on the main thread.
    using Task = std::function<void()>;
    /// Runs a task later, on the host's main thread (e.g. posts it to a GUI toolkit's loop).
    using Executor = std::function<void(Task)>;

    /// Submits the task and returns at once. Tasks run one at a time, in submission order.
    static void async(Task task);

    /// Installs the host's executor; an empty executor restores the library's own serial
    /// thread, which is used while the host has installed none. Safe from any thread.
    static void setExecutor(Executor executor);
};

}  // namespace tarlo::platform
