#include "auth/deadline_timer.h"

#include <pthread.h>

#include <system_error>

namespace tarlo::detail {

DeadlineTimer& DeadlineTimer::shared() {
    static auto* timer = new DeadlineTimer();  // lives until the process ends
    return *timer;
}

DeadlineTimer::Id DeadlineTimer::schedule(Clock::time_point when, Action action) {
    Id id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        actions_.emplace(std::make_pair(when, id), std::move(action));
        times_.emplace(id, when);
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                // No thread to be had now: the action waits for the next schedule() to start one.
            }
        }
    }
    changed_.notify_one();
    return id;
}

void DeadlineTimer::cancel(Id id) {
    Action dropped;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto time = times_.find(id);
    if (time == times_.end()) {
        return;
    }
    auto action = actions_.find({time->second, id});
    dropped = std::move(action->second);
    actions_.erase(action);
    times_.erase(time);
}

std::size_t DeadlineTimer::scheduled() {
    std::lock_guard lock(mutex_);
    return actions_.size();
}

void DeadlineTimer::run() {
    pthread_setname_np(pthread_self(), "tarlo-timer");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (actions_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto first = actions_.begin();
        if (const Clock::time_point when = first->first.first; when > Clock::now()) {
            // A copy: the entry may be cancelled, and its key freed, while this waits.
            changed_.wait_until(lock, when);
            continue;
        }
        Action action = std::move(first->second);
        times_.erase(first->first.second);
        actions_.erase(first);
        lock.unlock();
        action();
        action = nullptr;
        lock.lock();
    }
}

}  // namespace tarlo::detail
