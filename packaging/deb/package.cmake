# The Debian package, made by `cpack -G DEB` from the build's own install
# rules: no second build, and the files are those `cmake --install` puts.
# CPack writes the control file and runs dpkg-shlibdeps for Depends; the
# maintainer scripts, the conffiles list, the changelog and the copyright
# come from this folder.

# The changelog's first entry names the version the package gets.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/deb/changelog orvenna_changelog_top LIMIT_COUNT 1)
if(NOT orvenna_changelog_top MATCHES "^orvenna \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog: the first entry must be version ${PROJECT_VERSION}: "
                      "${orvenna_changelog_top}")
endif()

# A native package: its changelog is /usr/share/doc/orvenna/changelog.gz.
set(orvenna_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.gz)
orvenna_gzip(deb/changelog ${orvenna_changelog_gz})
install(FILES ${orvenna_changelog_gz} deb/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

foreach(script conffiles postinst prerm postrm)
  configure_file(deb/${script}.in ${CMAKE_CURRENT_BINARY_DIR}/deb/${script} @ONLY)
  list(APPEND orvenna_control_extra ${CMAKE_CURRENT_BINARY_DIR}/deb/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvenna)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvenna maintainers <maintainers@orvenna.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "forwards agent logs from Kafka into Elasticsearch")
# The extended description: CPack writes the summary above it and indents
# each line; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Orvenna reads the collector lists that log agents publish in etcd, joins one
Kafka consumer group per topic, turns each message into a record and writes
the records into Elasticsearch or OpenSearch with bulk requests, at most or
at least once. It serves Prometheus metrics and a health check.

The package runs it under systemd as the system user orvenna, with its
settings in /etc/orvenna/orvenna.conf. A Grafana dashboard and Prometheus
alert rules are in /usr/share/orvenna.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages from dpkg-shlibdeps; adduser for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${orvenna_control_extra})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The settings and the unit have absolute destinations (/etc, /lib):
# staged under DESTDIR, never written to this machine's own folders.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# cpack refuses a build whose prefix is not /usr (see that file).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/deb/project_config.cmake)
include(CPack)
