// One library-owned thread that runs work when its time has come: the deadlines of round trips.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tarlo::detail {

/// Runs each scheduled action once, at its time, on the timer's own thread ("tarlo-timer"),
/// never while a lock of the library is held. Thread-safe. The thread starts with the first
/// schedule() and lives until the process ends.
class DeadlineTimer {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;
    using Action = std::function<void()>;

    /// The process-wide timer (never destroyed: its thread may run while the process exits).
    static DeadlineTimer& shared();

    /// Runs `action` at `when` (at once, on the timer's thread, when that has passed). Returns
    /// an id for cancel().
    Id schedule(Clock::time_point when, Action action);
    /// Forgets the action unless it has started; the action is destroyed on the calling thread.
    void cancel(Id id);
    /// How many actions wait for their time.
    std::size_t scheduled();

    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

private:
    DeadlineTimer() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<Clock::time_point, Id>, Action> actions_;  // guarded by mutex_
    std::map<Id, Clock::time_point> times_;                       // guarded by mutex_
    Id nextId_ = 1;                                               // guarded by mutex_
    bool started_ = false;                                        // guarded by mutex_
};

}  // namespace tarlo::detail
