# SPDX-License-Identifier: MIT
# Installing: both programs in bin/ and a manual page for each, configured from
# one source with the project's version and compressed as Debian ships them.
include(GNUInstallDirs)

set(cellnudge_programs cellnudge cellnudge8)
install(TARGETS ${cellnudge_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Compresses SOURCE into OUTPUT as Debian ships its manual pages and changelogs:
# -n leaves the name and time out, so that the same file packs the same.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(cellnudge_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

set(man_pages "")
foreach(program IN LISTS cellnudge_programs)
  string(TOUPPER ${program} MAN_TITLE)
  configure_file(${PROJECT_SOURCE_DIR}/man/cellnudge.1.in ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
  cellnudge_gzip(${PROJECT_BINARY_DIR}/man/${program}.1 ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
