# SPDX-License-Identifier: MIT
# The programs cross-built for another Linux (the i386 and s390x presets):
# the unit tests and the end-to-end suite, run as the host runs the target's
# programs, natively or under the toolchain's emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, which CTest puts before a target's
# program; the Python suites are told it by CELLNUDGE_EMULATOR).
# Python and GoogleTest's source are found by cmake/Parts.cmake.

# GoogleTest built from libgtest-dev's source for the target, as for Windows.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
add_executable(unit_tests ${cellnudge_unit_tests})
target_link_libraries(unit_tests PRIVATE ${cellnudge_unit_test_layers} gtest_main)
cellnudge_warnings(unit_tests)
add_test(NAME unit_tests COMMAND unit_tests --gtest_brief=1)

list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
# The interpreter by its path: as a target it would be run under the emulator.
# The suite's 3 GiB sparse map (LargeOffsetTest) is what a 32-bit off_t
# cannot reach.
add_test(NAME end_to_end
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_cli.py
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>)
set_tests_properties(end_to_end PROPERTIES
  ENVIRONMENT "CELLNUDGE_EMULATOR=${emulator}"
  ENVIRONMENT_MODIFICATION "PYTHONPATH=path_list_prepend:${CMAKE_CURRENT_SOURCE_DIR}/lib"
  TIMEOUT 600)
