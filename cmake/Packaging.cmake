# The installed layout and the Debian package.
#
# Both programs go to bin, not sbin: orvvpn's certificates, --help and --version serve any user,
# and what needs privilege is held by capability (CAP_NET_ADMIN), not by the path; orvgw runs
# unprivileged with its built-in responder. The plug-in goes to a private folder orvvpn finds by
# its own location.
install(TARGETS orvvpn orvgw RUNTIME DESTINATION ${ORV_INSTALL_BINDIR})
install(TARGETS OrvVpnPluginAppBg_module LIBRARY DESTINATION ${ORV_INSTALL_PLUGINDIR} NAMELINK_SKIP)

# The unit names the program where it is installed; the prefix is only known at install time
# (`cmake --install --prefix`, CPack), so the file is made then.
install(CODE "
  set(ORVVPN_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${ORV_INSTALL_BINDIR}/orvvpn\")
  configure_file(\"${PROJECT_SOURCE_DIR}/host/orvvpn@.service\" \"${PROJECT_BINARY_DIR}/install/orvvpn@.service\" @ONLY)
")
install(CODE "
  set(ORVGW_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${ORV_INSTALL_BINDIR}/orvgw\")
  configure_file(\"${PROJECT_SOURCE_DIR}/gateway/orvgw.service\" \"${PROJECT_BINARY_DIR}/install/orvgw.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/install/orvvpn@.service ${PROJECT_BINARY_DIR}/install/orvgw.service
        DESTINATION lib/systemd/system)
# The unit's system user; the package's postinst makes it (systemd-sysusers, else useradd).
install(FILES ${PROJECT_SOURCE_DIR}/host/orvvpn.sysusers DESTINATION lib/sysusers.d RENAME orvvpn.conf)

install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/office.profile ${PROJECT_SOURCE_DIR}/gateway/orvgw.example.xml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README's links point into docs/, kept beside it.
file(GLOB orv_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${orv_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvvpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSL-VPN client for Linux, with its reference gateway")
set(CPACK_PACKAGE_DESCRIPTION
    "orvvpn connects to an SSL-VPN gateway (logon over HTTPS, a TLS tunnel with PPP inside) and keeps the tunnel up, with split routes and DNS through systemd-resolved; orvgw is a reference gateway for trying it out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "orvvpn developers <orvvpn@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps (dpkg-dev) turns the libraries the programs and the plug-in link into Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd-resolved)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
