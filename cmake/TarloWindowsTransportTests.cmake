# The transport's tests as a Windows program, run under Wine: the same cases the libcurl session
# is tested with (tests/platform/url_session*_test.cpp, against servers inside the program) and
# the WinHTTP session's own (TLS against a Linux server beside it). Included from
# cmake/TarloWindows.cmake.
set(_tests ${PROJECT_SOURCE_DIR}/tests)
add_executable(tarlo_winhttp_tests
  ${_tests}/platform/url_session_test.cpp
  ${_tests}/platform/url_session_limits_test.cpp
  ${_tests}/platform/windows/winhttp_tls_test.cpp
  ${_tests}/platform/windows/winhttp_emulator_test.cpp
  ${_tests}/support/raw_response_server.cpp
  ${_tests}/support/test_http_server.cpp)
# Until the Windows build has a URL parser of its own, the tests bring a stand-in for the plain
# addresses they use.
list(FIND TARLO_WINDOWS_PENDING_SOURCES platform/url.cpp _url_pending)
if(NOT _url_pending EQUAL -1)
  target_sources(tarlo_winhttp_tests PRIVATE ${_tests}/platform/windows/url_stand_in.cpp)
endif()
if(TARGET tarlo_windows_test_support)
  set(_library tarlo_windows_test_support)
else()
  set(_library tarlo_neutral)
endif()
target_include_directories(tarlo_winhttp_tests PRIVATE ${_tests} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tarlo_winhttp_tests PRIVATE ${_library} tarlo_emulator tarlo_windows_httplib
                                                  GTest::gtest_main tarlo_build_flags)
target_compile_options(tarlo_winhttp_tests PRIVATE -Og -g1)
# The HTTPS servers the TLS tests reach run on the build machine (tls_server.py), started and
# stopped by CTest around the program; their ports and files are in this folder.
set(_tls_dir ${PROJECT_BINARY_DIR}/winhttp-tls)
target_compile_definitions(tarlo_winhttp_tests PRIVATE TARLO_WINHTTP_TLS_DIR="${_tls_dir}")
find_program(TARLO_PYTHON3 python3 NO_CMAKE_FIND_ROOT_PATH)
if((NOT CMAKE_CROSSCOMPILING OR TARLO_WINDOWS_TEST_FIXTURES) AND TARLO_PYTHON3)
  set(_tls_server ${_tests}/platform/windows/tls_server.py)
  add_test(NAME winhttp.tls_servers.start COMMAND ${TARLO_PYTHON3} ${_tls_server} start ${_tls_dir})
  add_test(NAME winhttp.tls_servers.stop COMMAND ${TARLO_PYTHON3} ${_tls_server} stop ${_tls_dir})
  set_tests_properties(winhttp.tls_servers.start PROPERTIES FIXTURES_SETUP winhttp_tls
                                                            TIMEOUT 60 LABELS windows)
  set_tests_properties(winhttp.tls_servers.stop PROPERTIES FIXTURES_CLEANUP winhttp_tls
                                                           TIMEOUT 60 LABELS windows)
  add_test(NAME winhttp COMMAND tarlo_winhttp_tests)
  set_tests_properties(winhttp PROPERTIES
    FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES};winhttp_tls"
    TIMEOUT 600 LABELS "windows;platform")
endif()

# The suites that run the library against the emulators inside the program: the wallet API with
# the fault matrix, and the auth flows end to end with the hostile answers and the errors' causes.
# One program a folder.
if(TARGET tarlo_windows_test_support)
  add_library(tarlo_windows_wallet_app STATIC
              ${PROJECT_SOURCE_DIR}/tools/wallet_app/wallet_app_emulator.cpp)
  target_include_directories(tarlo_windows_wallet_app PUBLIC ${PROJECT_SOURCE_DIR}/tools/wallet_app)
  target_link_libraries(tarlo_windows_wallet_app PUBLIC tarlo_static tarlo_emulator
                                                 PRIVATE tarlo_build_flags)
  set(TARLO_WINDOWS_NETWORK_TESTS_api api/provider_fault_test.cpp)
  set(TARLO_WINDOWS_NETWORK_TESTS_auth auth/auth_flow_test.cpp auth/hostile_answer_test.cpp
      auth/error_cause_test.cpp
      support/raw_response_server.cpp)
  foreach(subsystem api auth)
    set(_target tarlo_${subsystem}_network_tests)
    list(TRANSFORM TARLO_WINDOWS_NETWORK_TESTS_${subsystem} PREPEND ${_tests}/
         OUTPUT_VARIABLE _sources)
    add_executable(${_target} ${_sources})
    target_include_directories(${_target} PRIVATE ${_tests} ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} PRIVATE tarlo_windows_test_support tarlo_windows_wallet_app
                                             tarlo_emulator GTest::gtest_main tarlo_build_flags)
    if(NOT CMAKE_CROSSCOMPILING OR TARLO_WINDOWS_TEST_FIXTURES)
      add_test(NAME ${subsystem}.network COMMAND ${_target})
      set_tests_properties(${subsystem}.network PROPERTIES
        FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES}" TIMEOUT 600
        LABELS "windows;${subsystem}")
    endif()
  endforeach()
endif()

# The C face's C11 tests against libtarlo.dll, run through a launcher that serves the emulator.
add_executable(tarlo_run_with_emulator ${_tests}/capi/windows/run_with_emulator.cpp)
target_link_libraries(tarlo_run_with_emulator PRIVATE tarlo_emulator tarlo_build_flags)
add_executable(tarlo_capi_c_tests ${_tests}/capi/c_face_test.c)
set_target_properties(tarlo_capi_c_tests PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                    C_EXTENSIONS OFF LINKER_LANGUAGE C)
target_compile_options(tarlo_capi_c_tests PRIVATE -Wpedantic)
target_link_libraries(tarlo_capi_c_tests PRIVATE tarlo tarlo_build_flags)
if(NOT CMAKE_CROSSCOMPILING OR TARLO_WINDOWS_TEST_FIXTURES)
  add_test(NAME capi.c_face COMMAND tarlo_run_with_emulator $<TARGET_FILE:tarlo_capi_c_tests>)
  set_tests_properties(capi.c_face PROPERTIES FIXTURES_REQUIRED "${TARLO_WINDOWS_TEST_FIXTURES}"
                                              TIMEOUT 300 LABELS "windows;capi")
endif()
