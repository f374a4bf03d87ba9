// One request through a URL session, run to its end: what the transport tests need when they
// look at a single answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "tarlo/platform/url_session.h"

namespace tarlo::test {

/// Everything a data task's completion was given.
struct SessionAnswer {
    std::optional<tarlo::Data> data;
    std::shared_ptr<const platform::URLResponse> response;
    std::optional<platform::TransportError> error;
};

/// Runs the request and waits for its completion (a test failure, and an empty answer, when it
/// does not come within a minute).
inline SessionAnswer exchange(platform::URLSession& session, platform::URLRequest request) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<SessionAnswer> answer;
    };
    auto state = std::make_shared<State>();
    session
        .dataTask(std::move(request),
                  [state](std::optional<tarlo::Data> data,
                          std::shared_ptr<const platform::URLResponse> response,
                          std::optional<platform::TransportError> error) {
                      std::lock_guard lock(state->mutex);
                      state->answer =
                          SessionAnswer{std::move(data), std::move(response), std::move(error)};
                      state->done.notify_all();
                  })
        ->resume();
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_for(lock, std::chrono::seconds(60),
                              [&] { return state->answer.has_value(); })) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    return std::move(*state->answer);
}

}  // namespace tarlo::test
