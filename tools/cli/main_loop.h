// The main loop of the `tarlo` program: it stands in for a host's main thread, and the library's
// main queue posts to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarlo::cli {

using Clock = std::chrono::steady_clock;

#ifndef _WIN32
/// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards, so
/// that one thread can wait for them (sigwait, signalfd). Call it before any thread is started.
/// Windows has no such signals: a console's Ctrl-C comes through a handler instead.
void blockStopSignals();
#endif

/// A queue of tasks that one thread (the program's main thread) runs, the way a host's main
/// loop does. post() and postAfter() may be called from any thread; run() only from the thread
/// that owns the loop.
class MainLoop {
public:
    using Task = std::function<void()>;

    void post(Task task);
    void postAfter(std::chrono::milliseconds delay, Task task);

    /// Runs due tasks on the calling thread until `done()` holds or `deadline` passes; returns
    /// whether `done()` held. `beforeTask` runs before every task and at least every `tick`.
    bool run(const std::function<bool()>& done, Clock::time_point deadline,
             const std::function<void()>& beforeTask,
             std::chrono::milliseconds tick = std::chrono::milliseconds(80));

    /// Forgets every queued task without running it.
    void discard();

private:
    struct Timed {
        Clock::time_point due;
        std::uint64_t order;
        Task task;
    };
    std::optional<Task> next(Clock::time_point until);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Timed> tasks_;  // kept sorted by (due, order)
    std::uint64_t order_ = 0;
};

/// Makes the loop the library's main queue (platform::MainQueue) for its lifetime.
class MainQueueOnLoop {
public:
    explicit MainQueueOnLoop(std::shared_ptr<MainLoop> loop);
    ~MainQueueOnLoop();
    MainQueueOnLoop(const MainQueueOnLoop&) = delete;
    MainQueueOnLoop& operator=(const MainQueueOnLoop&) = delete;
};

}  // namespace tarlo::cli
