/*
 * Builds the completion handed to the auth manager, which records how often and on which thread it
 * ran and whether the starting call had returned yet. The outcome is posted to the main loop, so
 * the slot's outcome_ is written only on the thread that runs the loop.
 */
#include "outcome_slot.h"

#include <pthread.h>

#include <string_view>

namespace tarlo::cli {

std::shared_ptr<OutcomeSlot> OutcomeSlot::make(std::shared_ptr<MainLoop> loop,
                                               std::thread::id mainThread) {
    auto slot = std::make_shared<OutcomeSlot>();
    slot->loop_ = std::move(loop);
    slot->mainThread_ = mainThread;
    return slot;
}

CompletionHandler OutcomeSlot::handler() {
    // The slot is only touched on the main thread: the completion hands its outcome to the loop.
    return [weak = weak_from_this(), loop = loop_, mainThread = mainThread_, returned = returned_,
            calls = calls_](Result<ResultDictionary> result) {
        // The counters live behind shared pointers copied into the closure, so they outlive the
        // slot; a second run of the completion sees call 2.
        unsigned call = ++*calls;
        Outcome outcome{std::move(result), currentThreadName(mainThread), !returned->load(), call};
        // Only a weak pointer goes to the loop: once the slot is gone the outcome is dropped, and
        // a slot that already holds an outcome keeps its first one.
        loop->post([weak, outcome = std::move(outcome)]() mutable {
            auto self = weak.lock();
            if (self && !self->outcome_) {
                self->outcome_ = std::move(outcome);
            }
        });
    };
}

std::string currentThreadName(std::thread::id mainThread) {
    if (std::this_thread::get_id() == mainThread) {
        return "the main thread";
    }
    char name[32] = {};
    // A thread named tarlo-main is reported as the library's main-queue thread; a failed name
    // lookup falls through to the session thread.
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
        std::string_view(name) == "tarlo-main") {
        return "the library's main-queue thread";
    }
    return "the session thread";
}

}  // namespace tarlo::cli
