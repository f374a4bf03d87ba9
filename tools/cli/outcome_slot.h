// The first outcome of an auth manager operation, and on which thread its completion ran.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "main_loop.h"
#include "tarlo/auth/completion.h"

namespace tarlo::cli {

/// The first outcome of an asynchronous operation of the auth manager, with where its completion
/// ran. The completion hands the outcome to the main loop; the slot is read there.
class OutcomeSlot : public std::enable_shared_from_this<OutcomeSlot> {
public:
    struct Outcome {
        Result<ResultDictionary> result;
        std::string thread;  ///< e.g. "the session thread"
        bool beforeReturn;   ///< the completion ran before the call that started it returned
        unsigned calls;      ///< how many times the completion ran (1 for the first)
    };

    /// `mainThread` is the thread that runs the loop.
    static std::shared_ptr<OutcomeSlot> make(std::shared_ptr<MainLoop> loop,
                                             std::thread::id mainThread);

    /// The completion to hand to the manager. Call startReturned() right after the call.
    CompletionHandler handler();
    void startReturned() { returned_->store(true); }

    /// Main thread only.
    const std::optional<Outcome>& outcome() const { return outcome_; }
    bool done() const { return outcome_.has_value(); }

private:
    std::shared_ptr<MainLoop> loop_;
    std::thread::id mainThread_;
    std::shared_ptr<std::atomic<bool>> returned_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<unsigned>> calls_ = std::make_shared<std::atomic<unsigned>>(0);
    std::optional<Outcome> outcome_;
};

/// "the main thread", "the library's main-queue thread" or "the session thread" (any other
/// thread: the library runs completions of answers on its URL session's callback thread).
std::string currentThreadName(std::thread::id mainThread);

}  // namespace tarlo::cli
