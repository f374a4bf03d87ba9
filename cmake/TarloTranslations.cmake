# The sentences for users (src/core/sentences.cpp) are looked up with gettext in the text domain
# "tarlo" (glibc's dgettext). The build writes their template, tarlo.pot, with xgettext and
# installs it as share/tarlo/po/tarlo.pot, for translators; a host installs the translations it
# makes from it and binds the domain to them (bindtextdomain("tarlo", folder)).
# Off: the sentences are the English texts (the Windows build has no gettext and never sets it).
option(TARLO_GETTEXT "Translate the sentences for users with gettext (text domain tarlo)" ON)

set(TARLO_TRANSLATED_SOURCES src/core/sentences.cpp)
set(TARLO_POT_FILE ${PROJECT_BINARY_DIR}/po/tarlo.pot)

if(TARLO_GETTEXT)
  find_program(TARLO_XGETTEXT xgettext)
  if(NOT TARLO_XGETTEXT)
    message(FATAL_ERROR "xgettext not found: install gettext (scripts/install-deps.sh), or "
                        "configure with -DTARLO_GETTEXT=OFF")
  endif()
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/core/translation.cpp
                              PROPERTIES COMPILE_DEFINITIONS TARLO_WITH_GETTEXT=1)
  list(TRANSFORM TARLO_TRANSLATED_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _inputs)
  add_custom_command(
    OUTPUT ${TARLO_POT_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/po
    COMMAND ${TARLO_XGETTEXT} --language=C++ --keyword=translate --from-code=UTF-8
            --add-comments=TRANSLATORS: --no-wrap --package-name=tarlo
            --package-version=${PROJECT_VERSION} --output=${TARLO_POT_FILE}
            ${TARLO_TRANSLATED_SOURCES}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DEPENDS ${_inputs}
    COMMENT "Writing the template of the sentences for users, tarlo.pot"
    VERBATIM)
  add_custom_target(tarlo_pot ALL DEPENDS ${TARLO_POT_FILE})
  install(FILES ${TARLO_POT_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/tarlo/po)
endif()
