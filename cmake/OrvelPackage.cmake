# The Debian package, built by CPack from the same install rules as
# "cmake --install" (tools/build-deb.sh drives it).
set(ORVEL_DEB_MAINTAINER "OrvelBridge maintainers <maintainers@orvelbridge.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(pkgdoc share/doc/orvelbridge)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright DESTINATION ${pkgdoc})
set(VERSION ${PROJECT_VERSION})
set(MAINTAINER ${ORVEL_DEB_MAINTAINER})
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/deb/changelog > ${PROJECT_BINARY_DIR}/deb/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog)
add_custom_target(orvel_deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/deb/changelog.gz DESTINATION ${pkgdoc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvelbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${ORVEL_DEB_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the shared libraries the programs link (dpkg-shlibdeps), plus
# what the maintainer scripts and the service call.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, udev")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB RDS receiver as a UECP group port")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "OrvelBridge reads the RDS groups and receiver status that an Orvel
USB receiver decodes and serves them as UECP messages to one TCP client
at a time. The daemon installs, starts and stops its own systemd service
and logs numbered events to the journal in English and German.
uecp-monitor shows and decodes what a group port sends; orvel-sim is a
virtual receiver.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(CMAKE_CROSSCOMPILING AND ORVEL_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVEL_DEB_ARCHITECTURE})
endif()
include(CPack)
