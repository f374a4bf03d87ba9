// Where an auth manager's completions run: on the library's thread that produced them, or, once
// the host has chosen an executor, on that executor (a GUI toolkit's loop, say).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tarlo/platform/main_queue.h"

namespace tarlo::detail {

/// The completion executor of one manager. Shared with every completion it routes, so a routed
/// completion outlives the manager safely: its task holds the host's callable and the outcome,
/// never the manager.
class CompletionRouter {
public:
    /// The executor of the completions called from now on; empty: each is called on the thread
    /// that produced it, as without a router.
    void setExecutor(platform::MainQueue::Executor executor);
    platform::MainQueue::Executor executor() const;

    /// Runs `task` at once when no executor is set, else hands it to the executor. Never holds
    /// the router's lock while the task or the executor runs.
    void deliver(platform::MainQueue::Task task) const;

private:
    mutable std::mutex mutex_;
    platform::MainQueue::Executor executor_;
};

/// `callable` as a callable whose every call goes through `router`: called at once without an
/// executor, else handed to it with a copy of the arguments. An empty callable stays empty.
template <class... Args>
std::function<void(Args...)> routed(const std::shared_ptr<CompletionRouter>& router,
                                    std::function<void(Args...)> callable) {
    if (!callable) {
        return callable;
    }
    return [router, callable = std::move(callable)](Args... args) {
        if (!router->executor()) {
            callable(std::forward<Args>(args)...);
            return;
        }
        router->deliver([callable, arguments = std::tuple<std::decay_t<Args>...>(
                                       std::forward<Args>(args)...)]() mutable {
            std::apply([&](auto&... values) { callable(std::move(values)...); }, arguments);
        });
    };
}

}  // namespace tarlo::detail
