// The one export macro of the library: symbols are hidden unless marked with TARLO_EXPORT.
#pragma once

#if defined(_WIN32)
#if defined(TARLO_BUILDING_LIBRARY)
#define TARLO_EXPORT __declspec(dllexport)
#else
#define TARLO_EXPORT
#endif
#else
#define TARLO_EXPORT __attribute__((visibility("default")))
#endif
