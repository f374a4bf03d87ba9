// The C face of the platform ports a C host installs.
#include <utility>

#include "capi/handles.h"
#include "tarlo/platform/application.h"
#include "tarlo/platform/bundle.h"
#include "tarlo/platform/notification_center.h"

using namespace tarlo::capi;
namespace platform = tarlo::platform;

namespace {

/// The host's application, answered by its two callbacks.
class CallbackApplication final : public platform::Application {
public:
    CallbackApplication(TarloCanOpenURLCallback canOpenURL, TarloOpenURLCallback openURL,
                        void* context)
        : canOpenURL_(canOpenURL), openURL_(openURL), context_(context) {}

    bool canOpenURL(const platform::URL& url) override {
        // The text points into a temporary that ends when this statement does; the host must copy
        // it to keep it.
        return canOpenURL_(url.absoluteString().c_str(), context_);
    }
    void openURL(const platform::URL& url) override {
        openURL_(url.absoluteString().c_str(), context_);
    }

private:
    TarloCanOpenURLCallback canOpenURL_;
    TarloOpenURLCallback openURL_;
    void* context_;
};

/// The host's application whose opener reports how each opening went.
class ReportingApplication final : public platform::Application {
public:
    ReportingApplication(TarloCanOpenURLCallback canOpenURL, TarloOpenURLWithOutcomeCallback open,
                         void* context)
        : canOpenURL_(canOpenURL), open_(open), context_(context) {}

    bool canOpenURL(const platform::URL& url) override {
        return canOpenURL_(url.absoluteString().c_str(), context_);
    }
    void openURL(const platform::URL& url) override {
        // The plain opener goes through the reporting one with a completion that ignores the
        // result, so the host's single opener serves both paths.
        openURLWithOutcome(url, [](OpenOutcome) {});
    }
    // Each opening makes a new report handle that the host owns until it passes it to
    // TarloPlatform_reportOpening, which runs the completion.
    void openURLWithOutcome(const platform::URL& url, OpenCompletion completion) override {
        open_(url.absoluteString().c_str(),
              makeHandle<TarloOpenReportObject>(std::move(completion)), context_);
    }

private:
    TarloCanOpenURLCallback canOpenURL_;
    TarloOpenURLWithOutcomeCallback open_;
    void* context_;
};

}  // namespace

// If either callback is NULL, the shared application is cleared rather than set half-installed.
void TarloPlatform_setApplicationWithOutcome(TarloCanOpenURLCallback canOpenURL,
                                             TarloOpenURLWithOutcomeCallback open, void* context) {
    guarded([&] {
        if (canOpenURL == nullptr || open == nullptr) {
            platform::Application::setShared(nullptr);
            return;
        }
        platform::Application::setShared(
            std::make_shared<ReportingApplication>(canOpenURL, open, context));
    });
}

void TarloPlatform_reportOpening(TarloOpenReportRef report, int outcome) {
    guarded([&] {
        // Taken out of the table first: a report is made once, even when handed back twice.
        auto* live = checked(report);
        // A second report of the same handle fails to unregister and is ignored, so the completion
        // runs at most once.
        if (live == nullptr || !unregisterHandle(live, live->kTag)) {
            return;
        }
        std::unique_ptr<TarloOpenReportObject> owned(live);
        owned->tag = HandleTag::released;
        using OpenOutcome = platform::Application::OpenOutcome;
        // Every value other than the two named ones counts as opened: for example, 42 reports
        // OpenOutcome::opened.
        owned->completion(outcome == TARLO_OPENING_FAILED        ? OpenOutcome::failed
                          : outcome == TARLO_OPENING_NOT_STARTED ? OpenOutcome::notStarted
                                                                 : OpenOutcome::opened);
    });
}

// Same rule as above: if either callback is NULL, the shared application is cleared.
void TarloPlatform_setApplication(TarloCanOpenURLCallback canOpenURL, TarloOpenURLCallback openURL,
                                  void* context) {
    guarded([&] {
        if (canOpenURL == nullptr || openURL == nullptr) {
            platform::Application::setShared(nullptr);
            return;
        }
        platform::Application::setShared(
            std::make_shared<CallbackApplication>(canOpenURL, openURL, context));
    });
}

void TarloPlatform_setMainQueueExecutor(TarloMainQueueExecutor executor, void* context) {
    guarded([&] {
        if (executor == nullptr) {
            platform::MainQueue::setExecutor(nullptr);
            return;
        }
        // Each queued task becomes a handle the host must pass back to exactly one of run or
        // discard.
        platform::MainQueue::setExecutor([executor, context](platform::MainQueue::Task task) {
            executor(makeHandle<TarloMainQueueTaskObject>(std::move(task)), context);
        });
    });
}

void TarloPlatform_runMainQueueTask(TarloMainQueueTaskRef task) {
    guarded([&] {
        // Taken out of the table first: a task runs once, even when it is handed back twice.
        auto* live = checked(task);
        if (live == nullptr || !unregisterHandle(live, live->kTag)) {
            return;
        }
        std::unique_ptr<TarloMainQueueTaskObject> owned(live);
        owned->tag = HandleTag::released;
        // An empty task is freed without being called.
        if (owned->task) {
            owned->task();
        }
    });
}

// Frees a task without running it; a task already run or discarded is ignored.
void TarloPlatform_discardMainQueueTask(TarloMainQueueTaskRef task) {
    guarded([&] { releaseHandle(task); });
}

void TarloPlatform_postApplicationDidBecomeActiveNotification(void) {
    guarded([] {
        platform::NotificationCenter::defaultCenter().post(
            platform::applicationDidBecomeActiveNotification);
    });
}

void TarloPlatform_setMainBundle(const char* bundleIdentifier, const char* clientId) {
    guarded([&] {
        platform::PropertyListValue::Dictionary info;
        // A NULL client id leaves the TarloClientId key out, and a NULL bundle identifier becomes
        // absent.
        if (clientId != nullptr) {
            info.emplace("TarloClientId", std::string(clientId));
        }
        platform::Bundle::setMain(
            platform::Bundle::withInfoDictionary(optionalText(bundleIdentifier), std::move(info)));
    });
}

void TarloPlatform_setMainBundleInfoPlist(const char* path) {
    guarded([&] {
        // A NULL path clears the main bundle.
        platform::Bundle::setMain(path != nullptr ? platform::Bundle::withInfoPlistFile(path)
                                                  : nullptr);
    });
}
