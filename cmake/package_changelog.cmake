# Run by cpack while it stages the package: the package's changelog, signed by
# its maintainer. Without a maintainer no package is made.
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  message(FATAL_ERROR "The package needs its maintainer: configure with "
                      "-DQUAKREC_PACKAGE_MAINTAINER=\"Name <address>\" (make package MAINTAINER=\"Name <address>\").")
endif()
set(staged "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QUAKREC_DOCDIR}")
configure_file(${CPACK_QUAKREC_CHANGELOG} ${CPACK_TOPLEVEL_DIRECTORY}/changelog @ONLY)
file(MAKE_DIRECTORY ${staged})
execute_process(COMMAND gzip -9 -n -c ${CPACK_TOPLEVEL_DIRECTORY}/changelog
                OUTPUT_FILE ${staged}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
