# The API reference of the public headers, made with Doxygen by the tarlo_reference target (with
# TARLO_BUILD_REFERENCE=ON, as part of the default build). Any Doxygen warning fails it: an
# undocumented or mis-documented public declaration. When built, it is installed with the
# development files under the package's doc folder (share/doc/tarlo/reference).
# scripts/check-reference.sh makes the same reference without configuring a build.
find_package(Doxygen QUIET)
option(TARLO_BUILD_REFERENCE "Build the API reference (Doxygen) with the default target" OFF)
if(DOXYGEN_FOUND)
  set(TARLO_REFERENCE_OUTPUT ${PROJECT_BINARY_DIR}/reference)
  set(TARLO_REFERENCE_WARN_AS_ERROR FAIL_ON_WARNINGS)
  configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${TARLO_REFERENCE_OUTPUT}/Doxyfile @ONLY)
  if(TARLO_BUILD_REFERENCE)
    set(TARLO_REFERENCE_ALL ALL)
  endif()
  add_custom_target(tarlo_reference ${TARLO_REFERENCE_ALL}
    COMMAND Doxygen::doxygen ${TARLO_REFERENCE_OUTPUT}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "The API reference, in ${TARLO_REFERENCE_OUTPUT}/html"
    VERBATIM)
  install(DIRECTORY ${TARLO_REFERENCE_OUTPUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference
          COMPONENT dev OPTIONAL)
elseif(TARLO_BUILD_REFERENCE)
  message(FATAL_ERROR "TARLO_BUILD_REFERENCE needs Doxygen (Debian: doxygen)")
endif()
