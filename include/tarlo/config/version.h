// The library's version.
#pragma once

#include "tarlo/export.h"
#include "tarlo/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The library's version text, TARLO_VERSION_STRING at start-up. Writable by the host; nothing in
/// the library reads it.
extern TARLO_EXPORT const char* TARLO_SDK_VERSION;

#ifdef __cplusplus
}
#endif
