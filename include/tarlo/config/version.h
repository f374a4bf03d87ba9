// The library's version.
#pragma once

#include "tarlo/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/// The library's version text, "0.1.3". Writable by the host; nothing in the library reads it.
extern TARLO_EXPORT const char* TARLO_SDK_VERSION;

#ifdef __cplusplus
}
#endif
