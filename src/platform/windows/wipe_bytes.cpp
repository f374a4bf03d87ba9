// Wiping secrets with SecureZeroMemory, which the compiler never removes.
#include <windows.h>

#include "tarlo/platform/hmac.h"

namespace tarlo::platform {

void wipeBytes(void* data, std::size_t size) {
    if (size > 0) {
        SecureZeroMemory(data, size);
    }
}

}  // namespace tarlo::platform
