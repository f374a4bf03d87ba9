/*
 * Keeps observers registered by observer pointer and name, and calls their callbacks synchronously
 * on the thread that posts a matching name. Each registration is a shared object, so post() copies
 * the matching ones out under the center's lock and runs callbacks with that lock released.
 * removeObserver() detaches registrations and, if asked, blocks until other threads have left
 * their callbacks. Each registration's removed flag and running threads sit under its own mutex.
 */
#include "tarlo/platform/notification_center.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace tarlo::platform {

// Shared between the list and any post() or removeObserver() that picked it up, so it outlives its
// removal until they finish with it.
struct NotificationCenter::Registration {
    const void* observer;
    std::string name;
    Callback callback;

    std::mutex mutex;
    std::condition_variable idle;
    // Set once by removeObserver() and never cleared, so a removed registration is not called
    // again by a post() that starts its callback later.
    bool removed = false;
    std::vector<std::thread::id> runningOn;  // threads inside the callback right now
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();  // lives until the process ends
    return *center;
}

void NotificationCenter::addObserver(const void* observer, std::string_view name,
                                     Callback callback) {
    // Duplicates are not merged: adding the same observer and name twice makes two registrations,
    // and a post calls both.
    auto registration = std::make_shared<Registration>();
    registration->observer = observer;
    registration->name = std::string(name);
    registration->callback = std::move(callback);
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(registration));
}

void NotificationCenter::removeObserver(const void* observer, std::string_view name,
                                        RunningCallbacks running) {
    std::vector<std::shared_ptr<Registration>> removed;
    {
        std::lock_guard lock(mutex_);
        // stable_partition keeps the remaining registrations in their order and moves every match
        // to the tail, which is then taken out whole.
        auto split = std::stable_partition(
            registrations_.begin(), registrations_.end(),
            [&](const auto& r) { return !(r->observer == observer && r->name == name); });
        removed.assign(std::make_move_iterator(split),
                       std::make_move_iterator(registrations_.end()));
        registrations_.erase(split, registrations_.end());
    }
    auto self = std::this_thread::get_id();
    for (const auto& registration : removed) {
        std::unique_lock lock(registration->mutex);
        registration->removed = true;  // a post that already picked it up skips it
        if (running == RunningCallbacks::doNotWaitFor) {
            continue;
        }
        // Waits until every thread still inside the callback is this one, so a callback that
        // removes its own observer does not wait on itself.
        registration->idle.wait(lock, [&] {
            return std::all_of(registration->runningOn.begin(), registration->runningOn.end(),
                               [&](auto id) { return id == self; });
        });
    }
}

void NotificationCenter::post(std::string_view name) {
    std::vector<std::shared_ptr<Registration>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            if (registration->name == name) {
                matching.push_back(registration);
            }
        }
    }
    auto self = std::this_thread::get_id();
    // Runs in registration order with no center lock held, so a callback may add, remove or post.
    for (const auto& registration : matching) {
        {
            std::lock_guard lock(registration->mutex);
            if (registration->removed) {
                continue;
            }
            registration->runningOn.push_back(self);
        }
        registration->callback();
        {
            std::lock_guard lock(registration->mutex);
            auto& running = registration->runningOn;
            running.erase(std::find(running.begin(), running.end(), self));
        }
        // Wakes any removeObserver() waiting for this registration to become idle.
        registration->idle.notify_all();
    }
}

std::size_t NotificationCenter::observationCount(const void* observer,
                                                 std::string_view name) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(registrations_.begin(), registrations_.end(),
                      [&](const auto& r) { return r->observer == observer && r->name == name; }));
}

}  // namespace tarlo::platform
