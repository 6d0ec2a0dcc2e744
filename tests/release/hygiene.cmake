# SPDX-License-Identifier: MIT
# Code hygiene: every source file names its license, the sources are
# formatted by .clang-format, and clang-tidy's chosen checks (.clang-tidy)
# find nothing. Included by the release build (POSIX sources) and the
# Windows build (the Windows seam).

# Every C and C++ file of the project, whichever system it is for.
file(GLOB_RECURSE cellnudge_cxx_files CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.hpp
  ${PROJECT_SOURCE_DIR}/programs/*.cpp
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.hpp
  ${PROJECT_SOURCE_DIR}/tests/windows/*.cpp ${PROJECT_SOURCE_DIR}/tests/fault/*.c
  ${PROJECT_SOURCE_DIR}/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.cpp)

# Tidied where their compile commands are: the sources of the programs built here.
file(GLOB_RECURSE tidy_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
list(FILTER tidy_sources EXCLUDE REGEX "/src/platform/")
list(APPEND tidy_sources ${PROJECT_SOURCE_DIR}/programs/cellnudge.cpp ${PROJECT_SOURCE_DIR}/programs/cellnudge8.cpp)
set(tidy_arguments "")
if(WIN32)
  file(GLOB tidy_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/windows/*.cpp)
  # clang reads the MinGW compile commands with its own compiler headers, but
  # needs MinGW's C++ library and system headers named.
  foreach(directory IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(directory MATCHES "/c\\+\\+(/|$)" OR directory MATCHES "mingw32/include$")
      list(APPEND tidy_arguments --extra-arg=-isystem${directory})
    endif()
  endforeach()
else()
  file(GLOB posix_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/posix/*.cpp)
  list(APPEND tidy_sources ${posix_sources})
  # The Linux extras, where this build has them.
  if(cellnudge_linux_extras)
    file(GLOB linux_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/linux/*.cpp)
    list(APPEND tidy_sources ${linux_sources})
  endif()
  # Every source file names its license, so that one added later is caught.
  add_test(NAME license_lines
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_license_lines.py ${PROJECT_SOURCE_DIR})
  set_tests_properties(license_lines PROPERTIES
    ENVIRONMENT_MODIFICATION "PYTHONPATH=path_list_prepend:${CMAKE_CURRENT_LIST_DIR}/../lib")
  add_test(NAME clang_format_clean
    COMMAND ${CLANG_FORMAT_PROGRAM} --dry-run -Werror --style=file ${cellnudge_cxx_files}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endif()

if(CMAKE_EXPORT_COMPILE_COMMANDS)
  foreach(source IN LISTS tidy_sources)
    # Named by the path under src/ or programs/: two systems' folders may
    # hold files of one name.
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(REGEX REPLACE "^(src|programs)/" "" relative "${relative}")
    string(REPLACE "/" "_" name "${relative}")
    add_test(NAME clang_tidy_${name}
      COMMAND ${CLANG_TIDY_PROGRAM} -p ${PROJECT_BINARY_DIR} --quiet ${tidy_arguments} ${source}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  endforeach()
endif()
