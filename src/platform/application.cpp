/*
 * Application::shared gives the application installed with setShared, and otherwise a single
 * platform application from the adapter factory, made on first need and kept for the process's
 * life. A mutex guards only the installed slot. The default tryOpenURL opens the address and
 * reports success, and openURLWithOutcome turns that answer into an outcome.
 */
#include "tarlo/platform/application.h"

#include <mutex>
#include <utility>

#include "platform/adapters.h"

namespace tarlo::platform {

Application::~Application() = default;

bool Application::tryOpenURL(const URL& url) {
    openURL(url);
    return true;
}

void Application::openURLWithOutcome(const URL& url, OpenCompletion completion) {
    completion(tryOpenURL(url) ? OpenOutcome::opened : OpenOutcome::notStarted);
}

namespace {
struct ApplicationSlot {
    std::mutex mutex;
    std::shared_ptr<Application> installed;
};

ApplicationSlot& applicationSlot() {
    // Deliberately leaked, so calls made during exit still find a valid slot.
    static ApplicationSlot* slot = new ApplicationSlot();  // lives until the process ends
    return *slot;
}
}  // namespace

std::shared_ptr<Application> Application::shared() {
    {
        auto& slot = applicationSlot();
        std::lock_guard lock(slot.mutex);
        if (slot.installed) {
            return slot.installed;
        }
    }
    // Built once, with thread-safe initialisation of a function-local static, by the first call
    // that finds nothing installed.
    static const std::shared_ptr<Application>& platformApplication =
        *new std::shared_ptr<Application>(adapters::makeApplication());  // never destroyed
    return platformApplication;
}

void Application::setShared(std::shared_ptr<Application> application) {
    auto& slot = applicationSlot();
    std::shared_ptr<Application> previous;
    {
        std::lock_guard lock(slot.mutex);
        // The replaced application is held in `previous` so that its release, and any destructor
        // it runs, happens after the lock is dropped.
        previous = std::exchange(slot.installed, std::move(application));
    }
}

}  // namespace tarlo::platform
