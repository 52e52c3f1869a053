# SPDX-License-Identifier: MIT
# The Debian package, made by `cpack -G DEB` in a build configured for it (scripts/package: a Release
# build with CMAKE_INSTALL_PREFIX=/usr and TOLVANE_DEBIAN_PACKAGE=ON). Its dependencies come from
# dpkg-shlibdeps, beside the display plugin Qt loads at run time; its maintainer scripts are in debian/.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane developers <dev@tolvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a computer alive through a USB watchdog board")
set(CPACK_PACKAGE_DESCRIPTION "\
While the watchdog is started, Tolvane sends the board a run command several
times a second; if the computer hangs and the commands stop, the board resets
it. The same exchange carries the board's settings (the watchdog and power-up
timeouts, three start-up options and eight digital outputs) and brings back
its status and sixteen digital inputs.
.
The package holds the desktop program tolvane (one window and a tray icon),
tolvane-usb, the user-space driver for the real boards, tolvane-feed, which
feeds the board from boot on a machine without a desktop, and tolvane-board,
a simulated board to try it all without hardware.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# Qt's own texts (a message box's buttons, an edit's menu) in the user's language.
# polkit lets the feeder's user take logind's sleep inhibitor and ask for a reboot (its rule is packaged).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, polkitd")
set(CPACK_STRIP_FILES ON)
# The feeder's configuration is the admin's: an upgrade asks before it replaces an edited one.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
