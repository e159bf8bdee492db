# The Debian package: `cpack -G DEB` in the build directory makes
# marlinth_<version>_amd64.deb with both programs, the systemd unit, the
# README, the pages it links to and the licence. Its dependencies are read from the binaries
# (dpkg-shlibdeps, from dpkg-dev); the maintainer scripts in
# packaging/debian/ make the group and /etc/marlinth, and enable and start the
# service on installation, and stop and disable it on removal.

# Debian's places for the README and the licence ("copyright"). The pages
# and screenshots under docs/, the benchmarks' page and the licence under its
# own name go beside the README, where its links find them.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright)

set(CPACK_PACKAGE_NAME marlinth)
set(CPACK_PACKAGE_VENDOR "The Marlinth developers")
set(CPACK_PACKAGE_CONTACT "The Marlinth developers <marlinth@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket relay for a shop's local network")
# One paragraph, without semicolons, which CMake would take for list separators.
set(CPACK_PACKAGE_DESCRIPTION
    "Tablets, tills and printer hosts connect over WebSocket on TCP port 3456 and send \
named business events, which the relay passes unchanged to every other connected device. \
The package holds the window (marlinth) and the headless host (marlinth-headless), which \
runs as the systemd service marlinth-headless.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # marlinth_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside what the binaries link: groupadd for the channel's group, and the
# unit's reload (/bin/kill -HUP).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-roboto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
