# The Debian package, `make package` (cpack -G DEB in the build): the files of
# `cmake --install` under /usr and /etc, the library dependencies worked out
# by dpkg-shlibdeps from the programs, and maintainer scripts that make the
# service's system user from its sysusers.d file.
#
# The maintainer is whoever answers for the package built, so it has no
# default: `make package` asks for it.
set(QUAKREC_PACKAGE_MAINTAINER "" CACHE STRING "Maintainer of the Debian package: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quakrec)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUAKREC_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers, which the postinst runs, from whichever package has it;
# libxml2 and SDL, which the StationXML reader and the window load when first
# used, so that dpkg-shlibdeps does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers, libxml2, libsdl2-2.0-0")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "real-time seismic trigger recorder
QUAKREC digitizes up to 128 seismometer channels without pause, runs an
STA/LTA trigger on every channel and declares network events, writes event,
calibration and free-run files with pre-event data, picks, locates and sizes
each event, monitors spectral bands, shows live waveforms and keeps a daily
log. Tools build its station file, read and check its files and export them
as miniSEED, QuakeML and plots. A systemd service runs one recorder for each
station configuration in /etc/quakrec.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package's changelog names its maintainer, which cpack -D may also set.
set(CPACK_INSTALL_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/package_changelog.cmake)
set(CPACK_QUAKREC_CHANGELOG ${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in)
set(CPACK_QUAKREC_DOCDIR ${CMAKE_INSTALL_DOCDIR})
include(CPack)
