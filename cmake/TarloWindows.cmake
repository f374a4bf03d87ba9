# The Windows build, cross-compiled with mingw-w64 (cmake/toolchains/x86_64-w64-mingw32.cmake)
# and run under Wine: the library (libtarlo.dll and the static library) of the platform-neutral
# sources and the Windows adapters, the `tarlo` program's commands that exist on Windows, and the
# test programs of the suites that build there.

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
# CLI11 (the `tarlo` program's command line) is header-only too.
find_path(TARLO_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(TARLO_CLI11_INCLUDE_DIR AND NOT EXISTS ${TARLO_HOST_HEADERS_DIR}/CLI)
  file(CREATE_LINK ${TARLO_CLI11_INCLUDE_DIR}/CLI ${TARLO_HOST_HEADERS_DIR}/CLI SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${TARLO_HOST_HEADERS_DIR})

# The library's sources less the Linux adapters, the Linux form of the journal of pending round
# trips (auth/pending_journal.cpp; the Windows form is in src/platform/windows/store/), and the
# desktop's unix socket channel, poll(), readlink() and lstat(), with the desktop host's
# configuration and start-up built on them (not built for Windows yet).
set(TARLO_WINDOWS_PENDING_SOURCES
  auth/pending_journal.cpp
  desktop/channel_location.cpp
  desktop/desktop_startup.cpp
  desktop/redirect_forwarding.cpp
  desktop/redirect_listener.cpp
  desktop/redirect_scheme.cpp
  desktop/saved_file.cpp)
set(_src ${PROJECT_SOURCE_DIR}/src)
file(GLOB_RECURSE TARLO_NEUTRAL_SOURCES CONFIGURE_DEPENDS ${_src}/*.cpp)
list(FILTER TARLO_NEUTRAL_SOURCES EXCLUDE REGEX "^${_src}/platform/(linux|windows)/")
foreach(pending IN LISTS TARLO_WINDOWS_PENDING_SOURCES)
  list(REMOVE_ITEM TARLO_NEUTRAL_SOURCES ${_src}/${pending})
endforeach()

set(TARLO_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${_src}/build_settings.h.in ${PROJECT_BINARY_DIR}/src/generated/tarlo_build_settings.h
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${TARLO_GENERATED_INCLUDE_DIR}/tarlo/version.h
               @ONLY)

# ---- The Windows adapters and the library ----
# The platform-neutral sources and the Windows adapters (src/platform/windows/), compiled once
# and packaged as the static library tarlo_static (whose users define TARLO_STATIC, which it
# passes on) and as libtarlo.dll with its import library (tarlo). The system libraries are the
# adapters': BCrypt (HMAC, SHA-256), the shell (opening addresses, known folders, the registry's
# associations) and COM's allocator.
file(GLOB_RECURSE TARLO_WINDOWS_ADAPTER_SOURCES CONFIGURE_DEPENDS ${_src}/platform/windows/*.cpp)
set(TARLO_WINDOWS_SYSTEM_LIBRARIES bcrypt shlwapi shell32 ole32 uuid)

add_library(tarlo_objects OBJECT ${TARLO_NEUTRAL_SOURCES} ${TARLO_WINDOWS_ADAPTER_SOURCES})
target_compile_definitions(tarlo_objects PRIVATE TARLO_BUILDING_LIBRARY)
target_include_directories(tarlo_objects
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
         $<BUILD_INTERFACE:${TARLO_GENERATED_INCLUDE_DIR}>
  PRIVATE ${_src} ${PROJECT_BINARY_DIR}/src/generated)
target_link_libraries(tarlo_objects PUBLIC nlohmann_json::nlohmann_json Threads::Threads
                                    PRIVATE tarlo_build_flags)

add_library(tarlo_static STATIC $<TARGET_OBJECTS:tarlo_objects>)
add_library(tarlo::tarlo_static ALIAS tarlo_static)
# libtarlo.a, beside the DLL's import library libtarlo.dll.a.
set_target_properties(tarlo_static PROPERTIES OUTPUT_NAME tarlo)
target_include_directories(tarlo_static PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${TARLO_GENERATED_INCLUDE_DIR}> $<INSTALL_INTERFACE:include>)
target_compile_definitions(tarlo_static INTERFACE TARLO_STATIC)
target_link_libraries(tarlo_static PUBLIC nlohmann_json::nlohmann_json Threads::Threads
                                          ${TARLO_WINDOWS_SYSTEM_LIBRARIES})

# The DLL carries its C++ runtime inside, as the programs do, so that it needs no runtime DLL
# beside it.
add_library(tarlo SHARED $<TARGET_OBJECTS:tarlo_objects>)
add_library(tarlo::tarlo ALIAS tarlo)
set_target_properties(tarlo PROPERTIES PREFIX "lib" IMPORT_PREFIX "lib")
target_include_directories(tarlo PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${TARLO_GENERATED_INCLUDE_DIR}> $<INSTALL_INTERFACE:include>)
target_link_libraries(tarlo PUBLIC nlohmann_json::nlohmann_json
                            PRIVATE ${TARLO_WINDOWS_SYSTEM_LIBRARIES} tarlo_build_flags)
target_link_options(tarlo PRIVATE -static)

# The library's internals, for the tests and the tools.
add_library(tarlo_internal INTERFACE)
target_include_directories(tarlo_internal INTERFACE ${_src} ${PROJECT_BINARY_DIR}/src/generated)
target_link_libraries(tarlo_internal INTERFACE tarlo_static)
# ---- end of the Windows adapters and the library ----

# ---- The `tarlo` program ----
# tarlo.exe: the commands whose parts exist on Windows (jwt, demo), linked to the static library
# as on Linux. The demo runs the wallet service emulator (cmake/TarloWindowsTransport.cmake) and
# the wallet app emulator in the same process.
if(TARLO_BUILD_TOOLS AND TARLO_CLI11_INCLUDE_DIR)
  add_library(tarlo_tool_common STATIC ${PROJECT_SOURCE_DIR}/tools/common/base64.cpp)
  target_include_directories(tarlo_tool_common PUBLIC ${PROJECT_SOURCE_DIR}/tools/common)
  target_link_libraries(tarlo_tool_common PRIVATE crypt32 tarlo_build_flags)
  set(_cli ${PROJECT_SOURCE_DIR}/tools/cli)
  add_executable(tarlo_cli ${_cli}/windows_main.cpp ${_cli}/jwt_subcommand.cpp
                           ${_cli}/jwt_command.cpp ${_cli}/jwt_decode.cpp ${_cli}/terminal_text.cpp
                           ${_cli}/demo_command.cpp ${_cli}/demo_subcommand.cpp ${_cli}/console.cpp ${_cli}/main_loop.cpp
                           ${_cli}/outcome_slot.cpp ${_cli}/descriptions.cpp
                           ${PROJECT_SOURCE_DIR}/tools/wallet_app/wallet_app_emulator.cpp)
  # The import library that mingw makes for every program would be libtarlo.dll.a, the DLL's.
  set_target_properties(tarlo_cli PROPERTIES OUTPUT_NAME tarlo IMPORT_PREFIX "" IMPORT_SUFFIX
                                                                                ".exe.a")
  target_include_directories(tarlo_cli PRIVATE ${_cli} ${PROJECT_SOURCE_DIR}/tools/wallet_app)
  target_link_libraries(tarlo_cli PRIVATE tarlo_static tarlo_emulator tarlo_tool_common crypt32
                                          tarlo_build_flags)
endif()
# ---- end of the `tarlo` program ----

# ---- Installation for a Windows prefix ----
# bin/: libtarlo.dll and tarlo.exe; lib/: the import library libtarlo.dll.a and the static library
# libtarlo.a, and the CMake package (lib/cmake/tarlo); include/: the headers.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(TARLO_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarlo)
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TARLO_COMPATIBILITY SameMinorVersion)
else()
  set(TARLO_COMPATIBILITY SameMajorVersion)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tarlo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${TARLO_GENERATED_INCLUDE_DIR}/tarlo/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarlo)
install(TARGETS tarlo EXPORT tarloTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tarlo_static EXPORT tarloStaticTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tarloTargets NAMESPACE tarlo:: DESTINATION ${TARLO_CMAKE_INSTALL_DIR})
install(EXPORT tarloStaticTargets NAMESPACE tarlo:: DESTINATION ${TARLO_CMAKE_INSTALL_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarloConfigWindows.cmake.in
  ${PROJECT_BINARY_DIR}/package/tarloConfig.cmake INSTALL_DESTINATION ${TARLO_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tarloConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${TARLO_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/package/tarloConfig.cmake
              ${PROJECT_BINARY_DIR}/package/tarloConfigVersion.cmake
        DESTINATION ${TARLO_CMAKE_INSTALL_DIR})
if(TARGET tarlo_cli)
  install(TARGETS tarlo_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# ---- end of the installation ----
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

add_library(tarlo_windows_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_support.cpp
                                              ${PROJECT_SOURCE_DIR}/tests/support/manual_main_queue.cpp)
target_include_directories(tarlo_windows_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tarlo_windows_test_support PUBLIC tarlo_internal GTest::gtest GTest::gmock
                                                 PRIVATE tarlo_build_flags)
target_compile_definitions(tarlo_windows_test_support PUBLIC
  TARLO_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
  TARLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  TARLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
target_compile_options(tarlo_windows_test_support PUBLIC -Og -g1)


# ---- The platform-neutral suites and the suites of the Windows adapters ----
# One program a folder, of the tests that need neither the transport nor the emulators. The tests
# that check the library against python3 run in a child process stay on Linux: they are guarded
# in the source or left out by the filter.
set(TARLO_WINDOWS_TESTS_records records_test.cpp outside_text_test.cpp json_writer_test.cpp)
set(TARLO_WINDOWS_FILTER_records "-JSONWriter.AgreesWithPythonOnRandomTexts")
set(TARLO_WINDOWS_TESTS_sign sign_form_test.cpp sign_items_test.cpp jwt_test.cpp)
# JWTKeyCache.SettingTheKeyWipesEveryThreadsContexts waits on std::latch, whose waits never end
# under Wine with this toolchain's libstdc++ (a bare program of four threads and three latches
# hangs the same way); the library itself waits on no latch or atomic.
set(TARLO_WINDOWS_FILTER_sign
    "-URLSafeBase64Test.EveryLengthMatchesPython:Table/JWTVerification.*:JWTTest.PayloadIsTheFormWrittenByTheLibrarysWriter:JWTTest.PayloadOfAnyLengthHasNoPadding:JWTTest.SwitchingSecretsAndThreadsGivesTheSameTokens:JWTKeyCache.SettingTheKeyWipesEveryThreadsContexts")
# Windows reads no Info.plist: the configuration is given in code there.
set(TARLO_WINDOWS_TESTS_config tarlo_app_test.cpp)
set(TARLO_WINDOWS_FILTER_config
    "-Fixtures/ConfigureFromInfoPlist.*:MainBundleTest.BundleIdentifierComesFromTheInfoPlist:MainBundleTest.InfoPlistIsReadAgainOnEveryCall")
set(TARLO_WINDOWS_TESTS_store stored_session_test.cpp)
set(TARLO_WINDOWS_TESTS_api error_description_test.cpp response_handler_test.cpp router_test.cpp
    trace_test.cpp)
set(TARLO_WINDOWS_TESTS_platform url_test.cpp hmac_test.cpp main_queue_test.cpp
    notification_center_test.cpp windows/shell_opener_test.cpp)
set(TARLO_WINDOWS_TESTS_auth auth_core_state_test.cpp auth_manager_unit_test.cpp
    windows/pending_journal_windows_test.cpp)
foreach(subsystem records sign config store api platform auth)
  set(_target tarlo_${subsystem}_tests)
  list(TRANSFORM TARLO_WINDOWS_TESTS_${subsystem} PREPEND ${PROJECT_SOURCE_DIR}/tests/${subsystem}/
       OUTPUT_VARIABLE _tests)
  add_executable(${_target} ${_tests})
  target_link_libraries(${_target} PRIVATE tarlo_windows_test_support GTest::gtest_main
                                           tarlo_build_flags)
  if(NOT CMAKE_CROSSCOMPILING OR TARLO_WINDOWS_TEST_FIXTURES)
    if(TARLO_WINDOWS_FILTER_${subsystem})
      add_test(NAME ${subsystem}
               COMMAND ${_target} "--gtest_filter=${TARLO_WINDOWS_FILTER_${subsystem}}")
    else()
      add_test(NAME ${subsystem} COMMAND ${_target})
    endif()
    set_tests_properties(${subsystem} PROPERTIES FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES}"
                                                 TIMEOUT 300 LABELS "windows;${subsystem}")
  endif()
endforeach()

# The program the opener's test registers as the handler of its schemes.
add_executable(tarlo_test_address_recorder
               ${PROJECT_SOURCE_DIR}/tests/platform/windows/address_recorder.cpp)
target_link_libraries(tarlo_test_address_recorder PRIVATE tarlo_build_flags)
add_dependencies(tarlo_platform_tests tarlo_test_address_recorder)
target_compile_definitions(tarlo_platform_tests PRIVATE
  TARLO_ADDRESS_RECORDER="$<TARGET_FILE:tarlo_test_address_recorder>")

# What the DLL exports: the C face and the native face, nothing else (the check reads the DLL's
# export table with the cross toolchain's objdump, on the build machine).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME capi.exports
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/capi/check_exports.py
                   $<TARGET_FILE:tarlo>)
  set_tests_properties(capi.exports PROPERTIES TIMEOUT 60 LABELS "windows;capi")
endif()

# tarlo.exe jwt prints the bytes the Linux program prints, for every form of a table: the Linux
# program is the one of the default preset beside this build, or TARLO_LINUX_PROGRAM.
set(TARLO_LINUX_PROGRAM ${PROJECT_SOURCE_DIR}/build/default/tools/cli/tarlo CACHE FILEPATH
    "The Linux build's tarlo program, to compare tarlo.exe jwt with")
if(TARGET tarlo_cli AND Python3_Interpreter_FOUND AND TARLO_WINDOWS_TEST_FIXTURES)
  add_test(NAME cli.windows_jwt
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/cli/tests/windows_jwt_test.py)
  set_tests_properties(cli.windows_jwt PROPERTIES
    ENVIRONMENT "TARLO_LINUX_PROGRAM=${TARLO_LINUX_PROGRAM};TARLO_WINDOWS_PROGRAM=$<TARGET_FILE:tarlo_cli>;TARLO_WINE=${CMAKE_CROSSCOMPILING_EMULATOR}"
    FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES}" TIMEOUT 600 LABELS "windows;cli")
  if(NOT EXISTS ${TARLO_LINUX_PROGRAM})
    # Reported as skipped, not as passed, when the Linux program is not built.
    set_tests_properties(cli.windows_jwt PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()

# tarlo.exe demo ends with the login, the account and both signings confirmed, as on Linux.
if(TARGET tarlo_cli AND Python3_Interpreter_FOUND AND TARLO_WINDOWS_TEST_FIXTURES)
  add_test(NAME cli.windows_demo
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/cli/tests/windows_demo_test.py)
  set_tests_properties(cli.windows_demo PROPERTIES
    ENVIRONMENT "TARLO_WINDOWS_PROGRAM=$<TARGET_FILE:tarlo_cli>;TARLO_WINE=${CMAKE_CROSSCOMPILING_EMULATOR}"
    FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES}" TIMEOUT 600 LABELS "windows;cli")
endif()

# A C host of the DLL through its import library: the C face's functions and variable are
# imported from libtarlo.dll (beside the program in the build folder).
add_executable(tarlo_dll_host_tests ${PROJECT_SOURCE_DIR}/tests/capi/windows/dll_host_test.c)
set_target_properties(tarlo_dll_host_tests PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                      C_EXTENSIONS OFF)
target_link_libraries(tarlo_dll_host_tests PRIVATE tarlo tarlo_build_flags)
if(NOT CMAKE_CROSSCOMPILING OR TARLO_WINDOWS_TEST_FIXTURES)
  add_test(NAME capi.dll_host COMMAND tarlo_dll_host_tests)
  set_tests_properties(capi.dll_host PROPERTIES FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES}"
                                                TIMEOUT 120 LABELS "windows;capi")
endif()

# The process the journal's test kills while it holds a journal's lock.
add_executable(tarlo_test_journal_holder ${PROJECT_SOURCE_DIR}/tests/auth/windows/journal_holder.cpp)
target_link_libraries(tarlo_test_journal_holder PRIVATE tarlo_internal tarlo_build_flags)
add_dependencies(tarlo_auth_tests tarlo_test_journal_holder)
target_compile_definitions(tarlo_auth_tests PRIVATE
  TARLO_JOURNAL_HOLDER="$<TARGET_FILE:tarlo_test_journal_holder>")
# The WinHTTP transport's tests (cmake/TarloWindowsTransportTests.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/TarloWindowsTransportTests.cmake)
