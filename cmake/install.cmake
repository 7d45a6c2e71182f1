# What `cmake --install` puts under the prefix: the programs, their manual
# pages and the examples. The Debian package (cmake/package.cmake) is made of
# the same files.
include(GNUInstallDirs)

install(TARGETS quakrec rbooter quakrec-stations quakrec-read quakrec-export
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages carry the version; they are installed compressed, as Debian
# wants them and man reads them.
set(QUAKREC_MAN_PAGES quakrec quakrec-stations quakrec-read quakrec-export rbooter)
set(QUAKREC_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(QUAKREC_MAN_FILES "")
foreach(page ${QUAKREC_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1.in ${QUAKREC_MAN_DIR}/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${QUAKREC_MAN_DIR}/${page}.1.gz
                     COMMAND gzip -9 -n -c ${QUAKREC_MAN_DIR}/${page}.1 > ${QUAKREC_MAN_DIR}/${page}.1.gz
                     DEPENDS ${QUAKREC_MAN_DIR}/${page}.1)
  list(APPEND QUAKREC_MAN_FILES ${QUAKREC_MAN_DIR}/${page}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${QUAKREC_MAN_FILES})
install(FILES ${QUAKREC_MAN_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/demo DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
