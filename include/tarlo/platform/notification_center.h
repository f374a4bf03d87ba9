// In-process notifications (the host application becoming active).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarlo/export.h"

namespace tarlo::platform {

/// The name of the notification the host posts when its application becomes active.
inline constexpr std::string_view applicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";

/// Delivers posted notifications to registered observers, on the posting thread.
/// Thread-safe. Callbacks run without any lock of the center held. Once removeObserver() has
/// returned, no callback of that observer starts any more; by default a callback already running
/// on another thread is waited for too (one running on the calling thread is not).
class TARLO_EXPORT NotificationCenter {
public:
    /// What an observer runs when the notification is posted, on the posting thread.
    using Callback = std::function<void()>;

    /// What removeObserver() does about callbacks of the observer already running on other
    /// threads.
    enum class RunningCallbacks {
        waitFor,      ///< returns once they have finished
        doNotWaitFor  ///< returns at once and lets them finish; for a caller that must never wait
                      ///< for code run by a callback (its own state must keep them safe)
    };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    /// The process-wide center, created on first use; it lives until the process ends.
    static NotificationCenter& defaultCenter();

    /// Registers `callback` for `name` under the observer's identity. Registering twice means
    /// being called twice per notification.
    void addObserver(const void* observer, std::string_view name, Callback callback);
    /// Ends every registration of the observer for `name`.
    void removeObserver(const void* observer, std::string_view name,
                        RunningCallbacks running = RunningCallbacks::waitFor);
    /// Calls every callback registered for `name`, in registration order, on this thread.
    void post(std::string_view name);

    /// How many registrations the observer has for `name`.
    std::size_t observationCount(const void* observer, std::string_view name) const;

private:
    struct Registration;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace tarlo::platform
