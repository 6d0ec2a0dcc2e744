# SPDX-License-Identifier: MIT
# Installing: both programs in bin/ and a manual page for each, configured from
# one source with the project's version and compressed as Debian ships them.
include(GNUInstallDirs)

install(TARGETS cellnudge cellnudge8 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_program(GZIP_PROGRAM gzip REQUIRED)
set(CELLNUDGE_MAN_PAGES "")
foreach(program cellnudge cellnudge8)
  string(TOUPPER ${program} MAN_TITLE)
  configure_file(${PROJECT_SOURCE_DIR}/man/cellnudge.1.in ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
  list(APPEND CELLNUDGE_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${program}.1)
  # -n leaves the name and time out, so that the same page packs the same.
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${program}.1.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_BINARY_DIR}/man/${program}.1 > ${PROJECT_BINARY_DIR}/man/${program}.1.gz
    DEPENDS ${PROJECT_BINARY_DIR}/man/${program}.1
    VERBATIM)
  install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${PROJECT_BINARY_DIR}/man/cellnudge.1.gz ${PROJECT_BINARY_DIR}/man/cellnudge8.1.gz)
