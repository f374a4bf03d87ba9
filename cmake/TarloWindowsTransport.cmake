# The Windows build's transport half: the wallet service emulator and the WinHTTP session.
# Included from cmake/TarloWindows.cmake.
# The wallet service emulator, built as a Windows library for the tests and the demo. It serves
# plain HTTP only (there is no OpenSSL on Windows). cpp-httplib is compiled whole from the
# header of Debian's source package (scripts/install-deps.sh windows puts it in
# /usr/src/cpp-httplib): Debian's libcpp-httplib-dev holds only the declarations.
set(TARLO_HTTPLIB_SOURCE_DIR /usr/src/cpp-httplib CACHE PATH "cpp-httplib's whole header")
if(NOT EXISTS ${TARLO_HTTPLIB_SOURCE_DIR}/httplib.h)
  message(FATAL_ERROR "cpp-httplib's whole header not found in ${TARLO_HTTPLIB_SOURCE_DIR}: "
                      "run scripts/install-deps.sh windows")
endif()
add_library(tarlo_windows_httplib INTERFACE)
target_include_directories(tarlo_windows_httplib SYSTEM INTERFACE ${TARLO_HTTPLIB_SOURCE_DIR})
# _WIN32_WINNT 0x0A00: httplib needs the Vista socket functions (inet_ntop, WSAPoll).
target_compile_definitions(tarlo_windows_httplib INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(tarlo_windows_httplib INTERFACE ws2_32)

if(NOT TARGET tarlo_tool_common)
  add_library(tarlo_tool_common STATIC ${PROJECT_SOURCE_DIR}/tools/common/base64.cpp)
  target_include_directories(tarlo_tool_common PUBLIC ${PROJECT_SOURCE_DIR}/tools/common)
  target_link_libraries(tarlo_tool_common PRIVATE crypt32 tarlo_build_flags)
endif()

set(_emulator ${PROJECT_SOURCE_DIR}/tools/emulator)
add_library(tarlo_emulator STATIC
  ${_emulator}/wallet_service_emulator.cpp
  ${_emulator}/service_protocol.cpp
  ${_emulator}/service_decisions.cpp
  ${_emulator}/control_api.cpp
  ${_emulator}/http_answer.cpp
  ${_emulator}/random_text.cpp
  ${_emulator}/emulator_crypto_windows.cpp
  ${_emulator}/connection_threads.cpp
  ${_emulator}/process_sockets_windows.cpp)
target_include_directories(tarlo_emulator PUBLIC ${_emulator})
target_link_libraries(tarlo_emulator
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads tarlo_windows_httplib
  PRIVATE tarlo_tool_common bcrypt tarlo_build_flags)

# The WinHTTP session (src/platform/windows/winhttp_*.cpp, compiled with the other Windows
# adapters) needs WinHTTP, CryptoAPI for the extra certificate authorities, and Winsock (see
# wine_connection_cut.h).
set(TARLO_WINDOWS_TRANSPORT_LIBRARIES winhttp crypt32 ws2_32)
foreach(_library tarlo_neutral tarlo_static tarlo_objects)
  if(TARGET ${_library})
    target_link_libraries(${_library} PUBLIC ${TARLO_WINDOWS_TRANSPORT_LIBRARIES})
  endif()
endforeach()
if(TARGET tarlo)
  target_link_libraries(tarlo PRIVATE ${TARLO_WINDOWS_TRANSPORT_LIBRARIES})
endif()
