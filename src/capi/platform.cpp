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

}  // namespace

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
        if (owned->task) {
            owned->task();
        }
    });
}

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
        if (clientId != nullptr) {
            info.emplace("TarloClientId", std::string(clientId));
        }
        platform::Bundle::setMain(
            platform::Bundle::withInfoDictionary(optionalText(bundleIdentifier), std::move(info)));
    });
}

void TarloPlatform_setMainBundleInfoPlist(const char* path) {
    guarded([&] {
        platform::Bundle::setMain(path != nullptr ? platform::Bundle::withInfoPlistFile(path)
                                                  : nullptr);
    });
}
