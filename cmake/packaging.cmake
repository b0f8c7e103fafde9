# Install rules for the man page and the Debian package made by CPack:
#   cmake --install BUILD            bin/auditreport, share/man/man1/auditreport.1.gz
#   cmake --build BUILD --target package   (or cpack in BUILD) gives a .deb
include(GNUInstallDirs)

set(audit_man_source ${CMAKE_SOURCE_DIR}/docs/auditreport.1)
if(EXISTS ${audit_man_source})
  # Debian ships man pages compressed; gzip -n leaves the time stamp out, so
  # the same page always gives the same bytes.
  find_program(AUDIT_GZIP gzip)
  if(AUDIT_GZIP)
    set(audit_man_page ${CMAKE_BINARY_DIR}/man/auditreport.1.gz)
    add_custom_command(
      OUTPUT ${audit_man_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E copy ${audit_man_source} ${CMAKE_BINARY_DIR}/man/auditreport.1
      COMMAND ${AUDIT_GZIP} -9 -n -f ${CMAKE_BINARY_DIR}/man/auditreport.1
      DEPENDS ${audit_man_source}
      COMMENT "Compressing the man page"
      VERBATIM)
  else()
    set(audit_man_page ${audit_man_source})
  endif()
  add_custom_target(man_page ALL DEPENDS ${audit_man_page})
  install(FILES ${audit_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The REMOTE daemon as a service: the unit, and an example of the file of
# arguments it reads (/etc/default/auditreport-remote, written by the admin);
# the hourly INDEX run, a service and its timer.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/auditreport-remote.service
              ${CMAKE_SOURCE_DIR}/packaging/auditreport-index.service
              ${CMAKE_SOURCE_DIR}/packaging/auditreport-index.timer
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/auditreport-remote.default
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# make test lints the man page as CI does.
if(AUDIT_TESTS AND EXISTS ${audit_man_source})
  add_test(NAME ManPage.LintsWithoutWarnings COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-man ${audit_man_source})
  set_tests_properties(ManPage.LintsWithoutWarnings PROPERTIES LABELS docs TIMEOUT 60)
endif()

# The package test builds a package from this configuration in a scratch
# folder of its own.
if(TARGET e2e_tests)
  target_compile_definitions(e2e_tests PRIVATE
    AUDIT_CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME auditreport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "auditreport developers")
set(CPACK_PACKAGE_CONTACT "auditreport developers <auditreport@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reports from an appliance's audit log")
set(CPACK_PACKAGE_DESCRIPTION
  "auditreport reads the day files of an appliance's audit log under db/audit/
and answers the appliance's web pages and scripts with event lists, summary
and SMS count tables and session activity reports, as HTML rows, mobile list
items or tab-separated lines. In REMOTE mode it follows the live log and
forwards every new event to a syslog collector.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME auditreport)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Compressed day files are inflated in process by ISA-L's library, libisal2;
# the forwarder's TLS is GnuTLS's, libgnutls30.
# dpkg-shlibdeps names it with the C and C++ runtimes, each with the version
# the binary was linked against; without it the list is written out here.
find_program(AUDIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(AUDIT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libisal2, libgnutls30, libc6, libstdc++6, libgcc-s1")
endif()

# The maintainer scripts enable the hourly INDEX timer on install and stop
# and forget it on removal and purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
