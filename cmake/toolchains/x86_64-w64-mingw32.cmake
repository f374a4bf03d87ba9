# Cross-builds 64-bit Windows programs with Debian's mingw-w64 compilers, and runs them with Wine
# (CTest runs test programs through CMAKE_CROSSCOMPILING_EMULATOR).
#   cmake --preset windows    (or: cmake -DCMAKE_TOOLCHAIN_FILE=<this file> ...)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARLO_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix compilers: the plain ones use the win32 thread model, which has no std::thread and no
# std::mutex.
set(CMAKE_C_COMPILER ${TARLO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARLO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TARLO_MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw-w64 tree only, never from the build machine's
# /usr/include or /usr/lib; programs (the build's tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARLO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the 64-bit programs. Debian's `wine` is a script that starts wine64 when the 32-bit
# half is not installed; other systems name the 64-bit loader wine64.
find_program(TARLO_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TARLO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARLO_WINE})
endif()
