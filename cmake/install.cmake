# What `cmake --install` puts under the prefix: the programs, their manual
# pages, the examples, the service unit, its system user and the rotation of
# its logs. The Debian package (cmake/package.cmake) is made of the same files
# and its changelog.
include(GNUInstallDirs)

install(TARGETS quakrec rbooter quakrec-stations quakrec-read quakrec-export quakrec-web quakrec-locate
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages carry the version; they are installed compressed, as Debian
# wants them and man reads them.
set(QUAKREC_MAN_PAGES quakrec quakrec-stations quakrec-read quakrec-export quakrec-web quakrec-locate rbooter)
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

install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/demo ${CMAKE_SOURCE_DIR}/examples/service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The service's configuration records the demo's stations.
install(FILES ${CMAKE_SOURCE_DIR}/examples/demo/stations.csv ${CMAKE_SOURCE_DIR}/examples/demo/rsam.fft
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/service)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service's system user, read by systemd-sysusers.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quakrec.sysusers DESTINATION lib/sysusers.d RENAME quakrec.conf)

# Files of the system's configuration directory: /etc under the prefix /usr
# (the package's), PREFIX/etc under any other. The prefix is known only when
# installing (cmake --install --prefix, cpack), so this is worked out then.
install(CODE "set(quakrec_source_dir \"${CMAKE_SOURCE_DIR}\")
              set(quakrec_binary_dir \"${CMAKE_BINARY_DIR}\")
              set(quakrec_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(quakrec_sysconf_dir /etc)
  else()
    set(quakrec_sysconf_dir "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  file(INSTALL DESTINATION "${quakrec_sysconf_dir}/logrotate.d" TYPE FILE RENAME quakrec
       FILES "${quakrec_source_dir}/packaging/quakrec.logrotate")
]])

# The service unit, where systemd looks for units under the prefix, with the
# path of the installed program.
install(CODE [[
  set(QUAKREC_BINDIR "${CMAKE_INSTALL_PREFIX}/${quakrec_bindir}")
  configure_file("${quakrec_source_dir}/packaging/quakrec@.service.in"
                 "${quakrec_binary_dir}/packaging/quakrec@.service" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "${quakrec_binary_dir}/packaging/quakrec@.service")
]])
