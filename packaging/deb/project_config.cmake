# Read by cpack when it makes a package (CPACK_PROJECT_CONFIG_FILE). The
# unit's command, the settings' path and the state folder are fixed when
# cmake configures the build, after its install prefix: a package of a build
# configured for /usr/local would install a unit that points there, and
# Debian's packages keep out of /usr/local. So a build of another prefix
# makes no package.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "The Debian package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr; this build's prefix is "
    "${CPACK_PACKAGING_INSTALL_PREFIX}. Configure it again, for example:\n"
    "  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr")
endif()
