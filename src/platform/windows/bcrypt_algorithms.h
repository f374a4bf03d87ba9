// The process's BCrypt algorithm providers, opened once: opening one is costly, and an open
// provider may be used from any thread at the same time.
#pragma once

#include <windows.h>

#include <bcrypt.h>

namespace tarlo::platform::windows_adapter {

/// SHA-256; null when the system has none.
BCRYPT_ALG_HANDLE sha256Provider();
/// HMAC-SHA256 (SHA-256 opened with BCRYPT_ALG_HANDLE_HMAC_FLAG); null when the system has none.
BCRYPT_ALG_HANDLE hmacSHA256Provider();

}  // namespace tarlo::platform::windows_adapter
