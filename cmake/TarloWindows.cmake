# The Windows build, cross-compiled with mingw-w64 (cmake/toolchains/x86_64-w64-mingw32.cmake)
# and run under Wine. Only what has no platform adapter yet is built here: a static library of
# the platform-neutral sources, and the test programs of the suites that need no adapter.

find_package(Threads REQUIRED)

# Programs carry their C++ runtime (libstdc++, libgcc, winpthread) inside: they run from any
# folder, under Wine as on Windows, with no runtime DLL beside them.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")

# nlohmann/json is header-only: the build machine's copy is used, reached through a folder that
# holds only it, so that the cross compiler never searches the build machine's /usr/include.
find_path(TARLO_NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TARLO_NLOHMANN_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
set(TARLO_HOST_HEADERS_DIR ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${TARLO_HOST_HEADERS_DIR})
file(CREATE_LINK ${TARLO_NLOHMANN_JSON_INCLUDE_DIR}/nlohmann ${TARLO_HOST_HEADERS_DIR}/nlohmann
     SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TARLO_HOST_HEADERS_DIR})

# The library's sources less the Linux adapters and the sources that still need a Windows port:
# libcurl's URL parser (platform/url.cpp), OpenSSL's SHA-256 (store/token_file.cpp), POSIX file
# opening (auth/pending_journal.cpp), and the desktop's unix socket channel, poll(), readlink()
# and lstat().
set(TARLO_WINDOWS_PENDING_SOURCES
  platform/url.cpp
  store/token_file.cpp
  auth/pending_journal.cpp
  desktop/channel_location.cpp
  desktop/redirect_forwarding.cpp
  desktop/redirect_listener.cpp
  desktop/redirect_scheme.cpp
  desktop/saved_file.cpp)
set(_src ${PROJECT_SOURCE_DIR}/src)
file(GLOB_RECURSE TARLO_NEUTRAL_SOURCES CONFIGURE_DEPENDS ${_src}/*.cpp)
list(FILTER TARLO_NEUTRAL_SOURCES EXCLUDE REGEX "^${_src}/platform/linux/")
foreach(pending IN LISTS TARLO_WINDOWS_PENDING_SOURCES)
  list(REMOVE_ITEM TARLO_NEUTRAL_SOURCES ${_src}/${pending})
endforeach()

set(TARLO_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${_src}/build_settings.h.in ${PROJECT_BINARY_DIR}/src/generated/tarlo_build_settings.h
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${TARLO_GENERATED_INCLUDE_DIR}/tarlo/version.h
               @ONLY)

# Built without TARLO_BUILDING_LIBRARY: a static library exports nothing.
add_library(tarlo_neutral STATIC ${TARLO_NEUTRAL_SOURCES})
target_include_directories(tarlo_neutral
  PUBLIC ${PROJECT_SOURCE_DIR}/include ${TARLO_GENERATED_INCLUDE_DIR}
         ${_src} ${PROJECT_BINARY_DIR}/src/generated)
target_link_libraries(tarlo_neutral PUBLIC nlohmann_json::nlohmann_json Threads::Threads
                                    PRIVATE tarlo_build_flags)

# The wallet service emulator and the WinHTTP transport (cmake/TarloWindowsTransport.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/TarloWindowsTransport.cmake)

if(NOT TARLO_BUILD_TESTS)
  return()
endif()

# GoogleTest and GoogleMock, built for the cross compiler from the sources of Debian's googletest
# package.
set(TARLO_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
if(NOT EXISTS ${TARLO_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources not found in ${TARLO_GOOGLETEST_SOURCE_DIR}: "
                      "install googletest (scripts/install-deps.sh windows)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${TARLO_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()

# Cross-built test programs run under Wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR), in
# one Wine session made and ended by the setup and cleanup fixtures around them
# (tests/wine_session.sh); built on Windows itself they run as they are.
set(TARLO_WINDOWS_TEST_FIXTURES "")
if(CMAKE_CROSSCOMPILING)
  get_filename_component(_wine_dir "${CMAKE_CROSSCOMPILING_EMULATOR}" DIRECTORY)
  find_program(TARLO_WINESERVER NAMES wineserver wineserver64 HINTS ${_wine_dir} /usr/lib/wine
               NO_CMAKE_FIND_ROOT_PATH)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR OR NOT TARLO_WINESERVER)
    message(STATUS "Wine not found: the Windows test programs are built, not run "
                   "(scripts/install-deps.sh windows installs Wine)")
  else()
    set(_session ${PROJECT_SOURCE_DIR}/tests/wine_session.sh)
    add_test(NAME windows.wine_session.start
             COMMAND sh ${_session} start ${CMAKE_CROSSCOMPILING_EMULATOR} ${TARLO_WINESERVER}
                     ${PROJECT_BINARY_DIR}/wine_session.log)
    add_test(NAME windows.wine_session.stop
             COMMAND sh ${_session} stop ${CMAKE_CROSSCOMPILING_EMULATOR} ${TARLO_WINESERVER})
    set_tests_properties(windows.wine_session.start PROPERTIES FIXTURES_SETUP wine_session
                                                               TIMEOUT 120 LABELS windows)
    set_tests_properties(windows.wine_session.stop PROPERTIES FIXTURES_CLEANUP wine_session
                                                              TIMEOUT 60 LABELS windows)
    set(TARLO_WINDOWS_TEST_FIXTURES wine_session)
  endif()
endif()

add_library(tarlo_windows_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp)
target_include_directories(tarlo_windows_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarlo_windows_test_support PUBLIC tarlo_neutral GTest::gtest GTest::gmock
                                                 PRIVATE tarlo_build_flags)
target_compile_definitions(tarlo_windows_test_support PUBLIC
  TARLO_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
  TARLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TARLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_compile_options(tarlo_windows_test_support PUBLIC -Og -g1)

# The suites that need no adapter, less their tests that check the library against Python run in
# a child process (json_writer_test.cpp, jwt_test.cpp: popen() of python3).
set(TARLO_WINDOWS_TESTS_records records_test.cpp outside_text_test.cpp)
set(TARLO_WINDOWS_TESTS_sign sign_form_test.cpp sign_items_test.cpp)
foreach(subsystem records sign)
  set(_target tarlo_${subsystem}_tests)
  list(TRANSFORM TARLO_WINDOWS_TESTS_${subsystem} PREPEND ${PROJECT_SOURCE_DIR}/tests/${subsystem}/
       OUTPUT_VARIABLE _tests)
  add_executable(${_target} ${_tests})
  target_link_libraries(${_target} PRIVATE tarlo_windows_test_support GTest::gtest_main
                                           tarlo_build_flags)
  if(NOT CMAKE_CROSSCOMPILING OR TARLO_WINDOWS_TEST_FIXTURES)
    add_test(NAME ${subsystem} COMMAND ${_target})
    set_tests_properties(${subsystem} PROPERTIES FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES}"
                                                 TIMEOUT 300 LABELS "windows;${subsystem}")
  endif()
endforeach()

# The WinHTTP transport's tests (cmake/TarloWindowsTransportTests.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/TarloWindowsTransportTests.cmake)
