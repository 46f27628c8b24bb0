# The launcher as a Debian package (CPack's DEB generator; scripts/package.sh runs it):
#
#   /usr/lib/pelto-launcher/pelto-launcher   the program
#   /usr/lib/pelto-launcher/adb              the adb beside it: a link to Debian's adb, a
#                                            dependency, which the adb lookup finds first and
#                                            reports as the launcher's own
#   /usr/bin/pelto-launcher                  a link to the program
#   /usr/share/applications/com.usepelto.launcher.desktop, the icons in the hicolor theme,
#   /usr/share/doc/pelto-launcher/{copyright,changelog.gz}, /usr/share/man/man1/pelto-launcher.1.gz
#
# The shared libraries the package depends on are computed from the program by dpkg-shlibdeps.
# The rest are what it runs or loads by name, which no tool can see: adb (the link above),
# lsof (ports of the apps), xdg-open (links and folders) and, recommended, the tray's indicator
# library and a Secret Service for the keyring.
#
# A test build (PELTO_TEST_BUILD) is packed too, as CI does to install and drive the program it
# tested, but its package must never pass for a release: it carries the automation switch and
# trusts one more certificate authority. Its version is the release's with "~test" appended,
# which Debian orders before the release itself (so the release replaces it), and its
# description says what it is.

set(package_files ${PROJECT_SOURCE_DIR}/config/package)
set(package_links ${PROJECT_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${package_links}/bin ${package_links}/lib)
file(CREATE_LINK ../lib/pelto-launcher/pelto-launcher ${package_links}/bin/pelto-launcher SYMBOLIC)
file(CREATE_LINK ../../bin/adb ${package_links}/lib/adb SYMBOLIC)

install(TARGETS pelto-launcher RUNTIME DESTINATION lib/pelto-launcher)
install(FILES ${package_links}/lib/adb DESTINATION lib/pelto-launcher)
install(FILES ${package_links}/bin/pelto-launcher DESTINATION bin)
install(FILES ${package_files}/com.usepelto.launcher.desktop DESTINATION share/applications)
foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 source)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${source} DESTINATION share/icons/hicolor/${size}/apps
          RENAME com.usepelto.launcher.png)
endforeach()

# The package's version and description: a test build's say what it is (see above).
if(PELTO_TEST_BUILD)
  set(package_version "${PROJECT_VERSION}~test")
  set(package_summary "launcher of the Pelto suite, TEST BUILD, not for release")
  set(package_description
      "A test build of the launcher, not for release: its window can be driven by\nWebDriver and its self-updater trusts a certificate authority made for the\ntests. Installs, updates, starts and keeps running the apps of the Pelto suite.")
else()
  set(package_version "${PROJECT_VERSION}")
  set(package_summary "launcher of the Pelto suite for shops and restaurants")
  set(package_description
      "Installs, updates, starts and keeps running the apps of the Pelto suite on this\nmachine, in a window with the suite's catalogue, with a tray icon and a local\nservice for the suite's connector.")
endif()

# The package's changelog and manual page, compressed as Debian's policy asks (no name or time
# stamp in the archive).
string(TIMESTAMP package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/package/changelog
     "pelto-launcher (${package_version}) stable; urgency=medium\n\n"
     "  * Pelto Launcher ${package_version}.\n\n"
     " -- Pelto <suporte@usepelto.com>  ${package_date}\n")
configure_file(${package_files}/pelto-launcher.1 ${PROJECT_BINARY_DIR}/package/pelto-launcher.1 COPYONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.gz ${PROJECT_BINARY_DIR}/package/pelto-launcher.1.gz
  COMMAND gzip -9nfk ${PROJECT_BINARY_DIR}/package/changelog ${PROJECT_BINARY_DIR}/package/pelto-launcher.1
  DEPENDS ${PROJECT_BINARY_DIR}/package/changelog ${PROJECT_BINARY_DIR}/package/pelto-launcher.1
  VERBATIM)
add_custom_target(pelto_package_files ALL
                  DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.gz ${PROJECT_BINARY_DIR}/package/pelto-launcher.1.gz)
install(FILES ${package_files}/copyright ${PROJECT_BINARY_DIR}/package/changelog.gz
        DESTINATION share/doc/pelto-launcher)
install(FILES ${PROJECT_BINARY_DIR}/package/pelto-launcher.1.gz DESTINATION share/man/man1)

# The install step packs what package.sh (or test-package.sh) built; it builds nothing itself (not
# the tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_NAME pelto-launcher)
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_VENDOR Pelto)
set(CPACK_PACKAGE_CONTACT "Pelto <suporte@usepelto.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${package_summary}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${package_description}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://usepelto.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adb, lsof, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1, gnome-keyring")
set(CPACK_STRIP_FILES ON)
include(CPack)
