# SPDX-License-Identifier: MIT
# What a configure builds beside the two programs, which need only a C++
# compiler and CMake (libacl and libattr are used where installed):
#
#   CELLNUDGE_TESTS           the unit, end-to-end and fault tests
#   CELLNUDGE_RELEASE_CHECKS  the manual pages, the packages, the source
#                             release, the README's examples, formatting and
#                             clang-tidy
#   CELLNUDGE_DEBIAN_DOCS     share/doc/cellnudge/copyright and changelog.gz
#
# The tests and the release checks are on where this is the top-level project
# with testing on (CTest's BUILD_TESTING, on by default); the documents always.
# A part whose tools are missing is left out, with one message naming each
# tool and the Debian package that brings it. With CELLNUDGE_REQUIRE_TOOLS
# (the project's own presets, and so CI) that message fails the configure
# instead, so that no part is left out unseen.
set(cellnudge_checks_default OFF)
if(PROJECT_IS_TOP_LEVEL AND BUILD_TESTING)
  set(cellnudge_checks_default ON)
endif()
option(CELLNUDGE_TESTS "Build the unit, end-to-end and fault tests" ${cellnudge_checks_default})
option(CELLNUDGE_RELEASE_CHECKS "Test the manual pages, packages, source release, README examples and formatting"
       ${cellnudge_checks_default})
option(CELLNUDGE_DEBIAN_DOCS "Install the copyright file and the changelog that Debian's policy asks for" ON)
option(CELLNUDGE_REQUIRE_TOOLS "Fail the configure where a part that is on lacks a tool, instead of leaving it out"
       OFF)

# The missing tools of each part, as "tool (package)".
set(cellnudge_missing_TESTS "")
set(cellnudge_missing_RELEASE_CHECKS "")
set(cellnudge_missing_DEBIAN_DOCS "")

# Notes TOOL, which Debian's PACKAGE brings, as missing for each part named.
macro(cellnudge_missing tool package)
  foreach(part ${ARGN})
    list(APPEND cellnudge_missing_${part} "${tool} (${package})")
  endforeach()
endmacro()

# Finds program VARIABLE under NAMES for the parts named after PARTS.
function(cellnudge_need_program variable package)
  cmake_parse_arguments(PARSE_ARGV 2 need "" "" "NAMES;PARTS")
  find_program(${variable} NAMES ${need_NAMES})
  if(NOT ${variable})
    list(GET need_NAMES 0 tool)
    foreach(part ${need_PARTS})
      list(APPEND cellnudge_missing_${part} "${tool} (${package})")
      set(cellnudge_missing_${part} "${cellnudge_missing_${part}}" PARENT_SCOPE)
    endforeach()
  endif()
endfunction()

# The parts that are on and need PYTHON, and the one Python that runs every
# script of the build. Debian's python3-pil serves the system's Python, so
# where the release checks are on, a python3 with Pillow is preferred: the
# first one on PATH, else /usr/bin/python3.
set(cellnudge_python_parts "")
foreach(part TESTS RELEASE_CHECKS DEBIAN_DOCS)
  if(CELLNUDGE_${part})
    list(APPEND cellnudge_python_parts ${part})
  endif()
endforeach()
if(cellnudge_python_parts AND CELLNUDGE_RELEASE_CHECKS AND NOT WIN32 AND NOT DEFINED CACHE{Python3_EXECUTABLE})
  find_program(cellnudge_path_python NAMES python3 NO_CACHE)
  foreach(candidate IN ITEMS ${cellnudge_path_python} /usr/bin/python3)
    if(EXISTS ${candidate})
      execute_process(COMMAND ${candidate} -c "import PIL" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(Python3_EXECUTABLE ${candidate} CACHE FILEPATH "The Python that runs the build's scripts and tests")
        break()
      endif()
    endif()
  endforeach()
endif()
if(cellnudge_python_parts)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    cellnudge_missing(python3 python3 ${cellnudge_python_parts})
  elseif(CELLNUDGE_RELEASE_CHECKS AND NOT WIN32)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import PIL" RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
      cellnudge_missing("Pillow for ${Python3_EXECUTABLE}" python3-pil RELEASE_CHECKS)
    endif()
  endif()
endif()

if(CELLNUDGE_TESTS)
  if(WIN32)
    if(CMAKE_CROSSCOMPILING)
      find_program(WINE_LOADER NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
      find_program(WINE_SERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
      if(NOT WINE_LOADER OR NOT WINE_SERVER)
        cellnudge_missing(wine "wine64 and wine" TESTS)
      endif()
      find_program(SETARCH setarch)
      if(NOT SETARCH)
        cellnudge_missing(setarch util-linux TESTS)
      endif()
    endif()
  elseif(CMAKE_CROSSCOMPILING)
    # Another Linux: GoogleTest built from its source for the target, and the
    # emulator that runs the target's programs, where the toolchain names one.
    set(GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source, built for the target")
    if(NOT EXISTS ${GOOGLETEST_SOURCE}/CMakeLists.txt)
      cellnudge_missing("GoogleTest's source" googletest TESTS)
    endif()
    if(cellnudge_qemu AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
      cellnudge_missing(${cellnudge_qemu} qemu-user-static TESTS)
    endif()
  else()
    find_package(GTest)
    if(NOT GTest_FOUND)
      cellnudge_missing(GoogleTest libgtest-dev TESTS)
    endif()
    cellnudge_need_program(VALGRIND valgrind NAMES valgrind PARTS TESTS)
    find_library(FIU_LIBRARY fiu)
    find_path(FIU_INCLUDE_DIR fiu.h)
    set(FIU_POSIX_PRELOAD /usr/lib/fiu/fiu_posix_preload.so)
    if(NOT FIU_LIBRARY OR NOT FIU_INCLUDE_DIR OR NOT EXISTS ${FIU_POSIX_PRELOAD})
      cellnudge_missing(libfiu "libfiu-dev and fiu-utils" TESTS)
    endif()
    include(CheckLanguage)
    check_language(C)
    if(NOT CMAKE_C_COMPILER)
      cellnudge_missing("a C compiler" gcc TESTS)
    endif()
  endif()
endif()

if(CELLNUDGE_RELEASE_CHECKS AND CELLNUDGE_TESTS)
  cellnudge_need_program(CLANG_TIDY_PROGRAM clang-tidy NAMES clang-tidy clang-tidy-14 PARTS RELEASE_CHECKS)
  if(NOT WIN32)
    cellnudge_need_program(CLANG_FORMAT_PROGRAM clang-format NAMES clang-format clang-format-14 PARTS RELEASE_CHECKS)
    cellnudge_need_program(MANDOC_PROGRAM mandoc NAMES mandoc PARTS RELEASE_CHECKS)
    cellnudge_need_program(MAN_PROGRAM man-db NAMES man PARTS RELEASE_CHECKS)
    cellnudge_need_program(DPKG_DEB_PROGRAM dpkg NAMES dpkg-deb PARTS RELEASE_CHECKS)
    cellnudge_need_program(RPMBUILD_PROGRAM rpm NAMES rpmbuild PARTS RELEASE_CHECKS)
    cellnudge_need_program(RPM_PROGRAM rpm NAMES rpm PARTS RELEASE_CHECKS)
    cellnudge_need_program(RPM2CPIO_PROGRAM rpm2cpio NAMES rpm2cpio PARTS RELEASE_CHECKS)
    cellnudge_need_program(CPIO_PROGRAM cpio NAMES cpio PARTS RELEASE_CHECKS)
  endif()
elseif(CELLNUDGE_RELEASE_CHECKS)
  message(STATUS "The release checks are CTest tests: they are built with CELLNUDGE_TESTS only")
  set(CELLNUDGE_RELEASE_CHECKS OFF)
endif()

# One message for every part left out. The release checks are tests, and
# go with them.
if(CELLNUDGE_TESTS AND cellnudge_missing_TESTS AND CELLNUDGE_RELEASE_CHECKS)
  list(APPEND cellnudge_missing_RELEASE_CHECKS "the tests (CELLNUDGE_TESTS)")
endif()
set(cellnudge_left_out "")
foreach(part TESTS RELEASE_CHECKS DEBIAN_DOCS)
  if(CELLNUDGE_${part} AND cellnudge_missing_${part})
    list(JOIN cellnudge_missing_${part} ", " tools)
    string(APPEND cellnudge_left_out "  CELLNUDGE_${part}: ${tools}\n")
    set(CELLNUDGE_${part} OFF)
  endif()
endforeach()
if(cellnudge_left_out)
  string(CONCAT text "Missing tools, by the part that needs them, with the Debian package that brings each:\n"
         "${cellnudge_left_out}" "scripts/setup.sh installs them all; -DCELLNUDGE_<PART>=OFF builds without that part.")
  if(CELLNUDGE_REQUIRE_TOOLS)
    message(FATAL_ERROR "${text}")
  endif()
  message(WARNING "${text}\nThose parts are left out of this build.")
endif()
