# SPDX-License-Identifier: MIT
# The Windows programs' tests. Cross-built, they run under Wine; built on
# Windows itself, they run as they are.
# Python and Wine are found by cmake/Parts.cmake.
if(CMAKE_CROSSCOMPILING)
  set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
  set(wine_environment "WINEPREFIX=${wine_prefix}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  # Making the prefix is slow, so it is made once, on the first run, and kept
  # in the build directory. Its server must not hold the test's output open.
  # Wine starts with its address space unrandomised, as every run of the
  # tests does (tests/lib/programs.py says why).
  add_test(NAME wine_prefix
    COMMAND sh -c "test -f \"$WINEPREFIX/system.reg\" || \"$0\" -R \"$1\" wineboot --init </dev/null >/dev/null 2>&1; \"$2\" -w"
            ${SETARCH} ${WINE_LOADER} ${WINE_SERVER})
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
  # The test keeps one server up for all its runs and stops it at the end.
  set(runner --wine ${WINE_LOADER} --wineserver ${WINE_SERVER})
else()
  set(wine_environment "")
  set(runner --windows)
endif()

# The unit tests too: the system packages have no MinGW build of GoogleTest,
# but libgtest-dev ships its source, which is built here with the programs.
set(googletest_source /usr/src/googletest)
if(EXISTS ${googletest_source}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The Windows seam's own: names in WTF-8 and back.
  add_executable(unit_tests ${cellnudge_unit_tests} windows/WideNamesTest.cpp)
  target_link_libraries(unit_tests PRIVATE ${cellnudge_unit_test_layers} gtest_main)
  cellnudge_warnings(unit_tests)
  # One Wine start for all of them; the emulator comes first on the command line.
  add_test(NAME unit_tests_windows COMMAND unit_tests --gtest_brief=1)
  set_tests_properties(unit_tests_windows PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine ENVIRONMENT "${wine_environment}")
else()
  message(STATUS "No GoogleTest source at ${googletest_source}: the Windows build runs no unit tests")
endif()

# Holds a file open as another program would, for the test of a replacement
# that the system refuses.
add_executable(hold_open windows/HoldOpen.cpp)
cellnudge_warnings(hold_open)

# cellnudge8 with the switch that runs the replacement of an existing OUTPUT
# under Wine too: an entry point of the tests' own, never installed.
add_executable(cellnudge8_replacing windows/ReplacingProgram.cpp ${PROJECT_SOURCE_DIR}/programs/windows/manifest.rc)
target_link_libraries(cellnudge8_replacing PRIVATE cellnudge_cli cellnudge_platform)
target_link_options(cellnudge8_replacing PRIVATE -municode)
cellnudge_warnings(cellnudge8_replacing)

# A named pipe's server that writes its data, flushes and lets its client go.
add_executable(pipe_server windows/PipeServer.cpp)
cellnudge_warnings(pipe_server)

# Starts a program with a UTF-16 command line, for names no UTF-8 can hold.
add_executable(start_wide windows/StartWide.cpp)
target_link_options(start_wide PRIVATE -municode)
cellnudge_warnings(start_wide)

# The interpreter by its path: as a target it would be run under the emulator.
add_test(NAME end_to_end_windows
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_cli.py ${runner}
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>
          --hold-open $<TARGET_FILE:hold_open>)
set_tests_properties(end_to_end_windows PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine ENVIRONMENT "${wine_environment}")

# The promises a replacement and a direct write keep, as Wine shows them.
add_test(NAME windows_promises
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_windows.py ${runner}
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>
          --hold-open $<TARGET_FILE:hold_open> --pipe-server $<TARGET_FILE:pipe_server>
          --replacing $<TARGET_FILE:cellnudge8_replacing> --start-wide $<TARGET_FILE:start_wide>)
set_tests_properties(windows_promises PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine ENVIRONMENT "${wine_environment}")

# The notes on standard error; the cases that need a terminal are skipped,
# since a pseudo-terminal is no Windows console.
add_test(NAME terminal_notes_windows
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_terminal.py ${runner}
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>)
set_tests_properties(terminal_notes_windows PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine ENVIRONMENT "${wine_environment}")

# What a run says it did, with the notes asked for on a pipe; the cases that
# need a terminal or a signal are skipped.
add_test(NAME run_notes_windows
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_notes.py ${runner}
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>)
set_tests_properties(run_notes_windows PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine ENVIRONMENT "${wine_environment}")

# The suites import what they share (the runner, the cell models) from tests/lib.
set_tests_properties(end_to_end_windows windows_promises terminal_notes_windows run_notes_windows
                     PROPERTIES ENVIRONMENT_MODIFICATION "PYTHONPATH=path_list_prepend:${CMAKE_CURRENT_SOURCE_DIR}/lib")

# clang-tidy on the Windows seam, with this build's compile commands.
if(CELLNUDGE_RELEASE_CHECKS)
  include(${CMAKE_CURRENT_SOURCE_DIR}/release/hygiene.cmake)
endif()
