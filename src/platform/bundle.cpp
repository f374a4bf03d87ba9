/*
 * Bundle::main gives the bundle installed with setMain, and otherwise the program's own bundle
 * from the adapter factory, made once and never destroyed. Installing is guarded by a mutex, and a
 * replaced bundle is released outside it. Two factory functions make bundles: one holds an
 * identifier and an Info dictionary in memory, the other hands an Info.plist path to the platform
 * adapter.
 */
#include "tarlo/platform/bundle.h"

#include <mutex>
#include <utility>

#include "platform/adapters.h"

namespace tarlo::platform {

Bundle::~Bundle() = default;

namespace {

// A bundle whose identifier and Info dictionary are fixed when it is made; it is immutable, so it
// needs no locking.
class InMemoryBundle final : public Bundle {
public:
    InMemoryBundle(std::optional<std::string> identifier, PropertyListValue::Dictionary info)
        : identifier_(std::move(identifier)), info_(std::move(info)) {}

    std::optional<std::string> bundleIdentifier() const override { return identifier_; }

    std::optional<PropertyListValue> objectForInfoDictionaryKey(
        std::string_view key) const override {
        // An absent key gives no value; a present one is returned as a copy of the stored value.
        auto it = info_.find(key);
        if (it == info_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

private:
    std::optional<std::string> identifier_;
    PropertyListValue::Dictionary info_;
};

struct MainBundleSlot {
    std::mutex mutex;
    std::shared_ptr<const Bundle> installed;
};

MainBundleSlot& mainBundleSlot() {
    // Never destroyed: library threads read it until the process ends, during exit too.
    static MainBundleSlot& slot = *new MainBundleSlot();
    return slot;
}

}  // namespace

// The lock covers only the read of the slot, so the platform bundle is never made while it is
// held.
std::shared_ptr<const Bundle> Bundle::main() {
    auto& slot = mainBundleSlot();
    {
        std::lock_guard lock(slot.mutex);
        if (slot.installed) {
            return slot.installed;
        }
    }
    // Made only by a call that finds nothing installed, and then reused even if setMain is later
    // called with an empty pointer.
    static const std::shared_ptr<const Bundle>& programBundle =
        *new std::shared_ptr<const Bundle>(adapters::makeProgramBundle());  // never destroyed
    return programBundle;
}

void Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
    auto& slot = mainBundleSlot();
    std::shared_ptr<const Bundle> previous;
    {
        std::lock_guard lock(slot.mutex);
        previous = std::exchange(slot.installed, std::move(bundle));
    }
    // `previous` is released here, outside the lock.
}

// Both arguments are moved into the new bundle; any identifier, or none, is accepted.
std::shared_ptr<const Bundle> Bundle::withInfoDictionary(
    std::optional<std::string> identifier, PropertyListValue::Dictionary infoDictionary) {
    return std::make_shared<InMemoryBundle>(std::move(identifier), std::move(infoDictionary));
}

std::shared_ptr<const Bundle> Bundle::withInfoPlistFile(std::string path) {
    return adapters::makeInfoPlistFileBundle(std::move(path));
}

}  // namespace tarlo::platform
