# The Windows programs' tests. Cross-built, they run under Wine; built on
# Windows itself, they run as they are. GoogleTest has no MinGW build among
# the system packages, so the unit tests are left to the native builds, which
# run the same code but for the platform seam.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(CMAKE_CROSSCOMPILING)
  find_program(WINE_LOADER NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
  find_program(WINE_SERVER NAMES wineserver wineserver64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
  set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
  set(wine_environment "WINEPREFIX=${wine_prefix}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  # Making the prefix is slow, so it is made once, on the first run, and kept
  # in the build directory. Its server must not hold the test's output open.
  add_test(NAME wine_prefix
    COMMAND sh -c "test -f \"$WINEPREFIX/system.reg\" || \"$0\" wineboot --init </dev/null >/dev/null 2>&1; \"$1\" -w"
            ${WINE_LOADER} ${WINE_SERVER})
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${wine_environment}")
  # The test keeps one server up for all its runs and stops it at the end.
  set(runner --wine ${WINE_LOADER} --wineserver ${WINE_SERVER})
else()
  set(wine_environment "")
  set(runner --windows)
endif()

add_test(NAME end_to_end_windows
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_cli.py ${runner}
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>)
set_tests_properties(end_to_end_windows PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${wine_environment}")

# clang-tidy on the Windows seam, with this build's compile commands.
include(${CMAKE_CURRENT_SOURCE_DIR}/release/hygiene.cmake)
