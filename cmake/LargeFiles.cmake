# SPDX-License-Identifier: MIT
# 64-bit file offsets (off_t) and times (time_t) for the C++ code of a POSIX
# build, as the system's own tools ask for them: where the C library's
# default is 32 bits (glibc on i386, armhf, mipsel), _FILE_OFFSET_BITS=64 and
# _TIME_BITS=64, so that maps past 2 GiB and files dated past 2038 open.
# Where the default is 64 bits already, nothing is defined: glibc would
# still rename the calls (open64, fstat64), which the tests' preload
# libraries do not wrap. Not in C: those libraries define the C library's
# calls themselves.
include(CheckTypeSize)

set(cellnudge_large_files "")
check_type_size(off_t CELLNUDGE_SIZEOF_OFF_T LANGUAGE CXX)
set(CMAKE_EXTRA_INCLUDE_FILES time.h)
check_type_size(time_t CELLNUDGE_SIZEOF_TIME_T LANGUAGE CXX)
unset(CMAKE_EXTRA_INCLUDE_FILES)
# glibc takes _TIME_BITS=64 only with _FILE_OFFSET_BITS=64.
if(CELLNUDGE_SIZEOF_OFF_T LESS 8 OR CELLNUDGE_SIZEOF_TIME_T LESS 8)
  list(APPEND cellnudge_large_files _FILE_OFFSET_BITS=64)
endif()
if(CELLNUDGE_SIZEOF_TIME_T LESS 8)
  list(APPEND cellnudge_large_files _TIME_BITS=64)
endif()

if(cellnudge_large_files)
  set(CMAKE_REQUIRED_DEFINITIONS ${cellnudge_large_files})
  list(TRANSFORM CMAKE_REQUIRED_DEFINITIONS PREPEND -D)
  check_type_size(off_t CELLNUDGE_SIZEOF_LARGE_OFF_T LANGUAGE CXX)
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(NOT CELLNUDGE_SIZEOF_LARGE_OFF_T EQUAL 8)
    message(FATAL_ERROR "off_t is ${CELLNUDGE_SIZEOF_LARGE_OFF_T} bytes even with _FILE_OFFSET_BITS=64: "
                        "maps past 2 GiB could not be read")
  endif()
  foreach(definition IN LISTS cellnudge_large_files)
    add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:${definition}>)
  endforeach()
  message(STATUS "64-bit file offsets and times: ${cellnudge_large_files}")
endif()
