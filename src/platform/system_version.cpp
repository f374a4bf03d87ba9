#include "tarlo/platform/system_version.h"

#include <atomic>

#include "tarlo/testing_hooks.h"

namespace tarlo::platform {

namespace {
// 0: the real answer; 1: faked "supported"; 2: faked "not supported".
std::atomic<int>& override() {
    static std::atomic<int> value{0};
    return value;
}
}  // namespace

bool SystemVersion::supportsHMAC() {
    switch (override().load(std::memory_order_relaxed)) {
        case 1:
            return true;
        case 2:
            return false;
        default:
            return true;  // the platform's HMAC (OpenSSL, BCrypt on Windows) is always there
    }
}

}  // namespace tarlo::platform

namespace tarlo::testing_hooks {

void overrideSupportsHMAC(std::optional<bool> value) {
    platform::override().store(!value ? 0 : (*value ? 1 : 2), std::memory_order_relaxed);
}

}  // namespace tarlo::testing_hooks
