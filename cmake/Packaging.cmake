# SPDX-License-Identifier: MIT
# Packages: a .deb for Debian and a .tar.gz of the installed tree, both named
# and versioned from the project.
set(CPACK_PACKAGE_NAME cellnudge)
set(CPACK_PACKAGE_VENDOR "cellnudge developers")
set(CPACK_PACKAGE_CONTACT "cellnudge developers <cellnudge@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "cellnudge and cellnudge8 add an amount to every cell of a map file, or only
to the cells that hold one value, for maps of 16-bit and of 8-bit cells,
with or without a header. They stream the map and replace the output file
only once it has been written whole.")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
