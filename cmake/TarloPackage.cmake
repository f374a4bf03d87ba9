# The Debian packages, made with CPack from the install components (`cpack -G DEB` in a build
# folder configured with CMAKE_INSTALL_PREFIX=/usr, which puts the libraries in Debian's
# multiarch folder):
#   tarlo        runtime: the shared library (with its SONAME), the program, its man page and
#                bash completion;
#   libtarlo-dev dev: the headers, the static library, the CMake package, the pkg-config files and
#                the API reference (when built).
# Both carry the project's version; the runtime package's dependencies are those dpkg-shlibdeps
# finds in what it links.
set(CPACK_PACKAGE_NAME tarlo)
set(CPACK_PACKAGE_VENDOR "tarlo")
set(CPACK_PACKAGE_CONTACT "tarlo maintainers <maintainers@tarlo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Log a user in through, and have data signed by, a wallet application")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Debugging symbols stay in the build folder.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME tarlo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# xdg-open opens the wallet and xdg-mime registers the redirect scheme; without them a host can
# still open addresses itself.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The tarlo shared library and the tarlo program, with its man page and bash completion.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarlo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The headers of the C++ face use nlohmann/json; the static library and `pkg-config --static`
# name the libraries the shared one links.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "tarlo (= ${PROJECT_VERSION}-1), nlohmann-json3-dev, libcurl4-openssl-dev, libssl-dev, libplist-dev, libsecret-1-dev, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Headers, static library, CMake package, pkg-config files (tarlo.pc for C hosts, tarlo-cpp.pc for C++ hosts) and API reference of tarlo.")

include(CPack)
