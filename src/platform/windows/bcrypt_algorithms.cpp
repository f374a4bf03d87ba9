#include "platform/windows/bcrypt_algorithms.h"

namespace tarlo::platform::windows_adapter {

namespace {

BCRYPT_ALG_HANDLE openProvider(ULONG flags) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
        return nullptr;
    }
    return provider;
}

}  // namespace

// Opened on first use and never closed: library threads hash until the process ends.
BCRYPT_ALG_HANDLE sha256Provider() {
    static const BCRYPT_ALG_HANDLE provider = openProvider(0);
    return provider;
}

BCRYPT_ALG_HANDLE hmacSHA256Provider() {
    static const BCRYPT_ALG_HANDLE provider = openProvider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return provider;
}

}  // namespace tarlo::platform::windows_adapter
