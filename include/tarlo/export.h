// The one export macro of the library: symbols are hidden unless marked with TARLO_EXPORT.
// On Windows the DLL exports them and its users import them; a user of the static library
// defines TARLO_STATIC (the CMake target tarlo::tarlo_static does it for its users).
#pragma once

#if defined(_WIN32)
#if defined(TARLO_STATIC)
#define TARLO_EXPORT
#elif defined(TARLO_BUILDING_LIBRARY)
#define TARLO_EXPORT __declspec(dllexport)
#else
#define TARLO_EXPORT __declspec(dllimport)
#endif
#else
#define TARLO_EXPORT __attribute__((visibility("default")))
#endif
