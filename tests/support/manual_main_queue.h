// A main queue the test drains itself, and an application that records what it was asked to open.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tarlo/platform/application.h"
#include "tarlo/platform/main_queue.h"

namespace tarlo::test {

/// Installs itself as the main queue's executor for its lifetime.
class ManualMainQueue {
public:
    ManualMainQueue();
    ~ManualMainQueue();

    /// Runs every task submitted so far (and those they submit), on the calling thread.
    std::size_t drain();
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

/// An application whose installed handlers are a list of schemes; it records what it opened.
class RecordingApplication : public platform::Application {
public:
    explicit RecordingApplication(std::set<std::string> schemes) : schemes_(std::move(schemes)) {}
    bool canOpenURL(const platform::URL& url) override;
    void openURL(const platform::URL& url) override;
    std::vector<std::string> opened() const;

private:
    std::set<std::string> schemes_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace tarlo::test
