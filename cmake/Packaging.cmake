# SPDX-License-Identifier: MIT
# Packages: a .deb for Debian, an .rpm, and a .tar.gz of the installed tree,
# all named and versioned from the project; and a source release, a .tar.gz
# of the files git tracks.
set(CELLNUDGE_MAINTAINER "cellnudge developers <cellnudge@users.noreply.github.com>"
  CACHE STRING "Who the packages name as their maintainer: \"Name <address>\"")

# The copyright file and the changelog, where Debian's policy wants them
# (usr/share/doc/cellnudge); the RPM and the tarball carry them there too.
# cmake/debian_docs.py makes them from LICENSE and CHANGELOG.md.
if(CELLNUDGE_DEBIAN_DOCS)
  set(doc_dir ${PROJECT_BINARY_DIR}/doc)
  # Ninja makes a custom command's output folder, Makefiles do not.
  file(MAKE_DIRECTORY ${doc_dir})
  function(cellnudge_debian_doc kind source)
    set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian_docs.py)
    add_custom_command(OUTPUT ${doc_dir}/${kind}
      COMMAND Python3::Interpreter ${script} ${kind} ${source} ${doc_dir}/${kind}
        --name ${PROJECT_NAME} --maintainer ${CELLNUDGE_MAINTAINER}
      DEPENDS ${script} ${source}
      VERBATIM)
  endfunction()
  cellnudge_debian_doc(copyright ${PROJECT_SOURCE_DIR}/LICENSE)
  cellnudge_debian_doc(changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
  cellnudge_gzip(${doc_dir}/changelog ${doc_dir}/changelog.gz)
  add_custom_target(package_docs ALL DEPENDS ${doc_dir}/copyright ${doc_dir}/changelog.gz)
  install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME cellnudge)
set(CPACK_PACKAGE_VENDOR "The cellnudge developers")
set(CPACK_PACKAGE_CONTACT "${CELLNUDGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "add an amount to the cells of a map file")
set(CPACK_PACKAGE_DESCRIPTION "cellnudge and cellnudge8 add an amount to every cell of a map file, or only
to the cells that hold one value: cellnudge for maps of 16-bit
little-endian cells, cellnudge8 for maps of 8-bit cells, with or without a
header that gives the width and height. They stream the map through a
fixed-size buffer, so a map of many gigabytes takes no more memory than a
small one, and they replace the output file only once it has been written
whole.")
set(CPACK_PACKAGE_LICENSE MIT)
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB TGZ)
# rpmbuild (Debian's rpm package) makes the .rpm where it is installed.
find_program(RPMBUILD_PROGRAM rpmbuild)
if(RPMBUILD_PROGRAM)
  list(APPEND CPACK_GENERATOR RPM)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
# Debian's synopsis starts in lower case, an RPM summary with a capital.
set(CPACK_RPM_PACKAGE_SUMMARY "Add an amount to the cells of a map file")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Engineering")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The package owns its files and its doc directory, not the system's
# directories that every system already has.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/doc)
# The programs are stripped; a debuginfo package would be empty, and so
# would the build-id links that point into one.
set(CPACK_RPM_DEBUGINFO_PACKAGE OFF)
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")

# The source release: the files git tracks and nothing else, however many
# build trees and scratch files lie beside them. The list is read when cpack
# runs (cmake/SourcePackage.cmake), so it is never older than the package.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/SourcePackage.cmake")

include(CPack)
