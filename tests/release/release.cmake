# SPDX-License-Identifier: MIT
# Checks of what a release ships: the manual pages and the Debian package.
find_program(MANDOC_PROGRAM mandoc REQUIRED)
find_program(MAN_PROGRAM man REQUIRED)

foreach(program cellnudge cellnudge8)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  add_test(NAME manual_lint_${program} COMMAND ${MANDOC_PROGRAM} -T lint -W warning ${page})
  add_test(NAME manual_renders_${program}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_manual.sh ${page} ${program} ${PROJECT_VERSION})
endforeach()

# Formatting and clang-tidy, where this build exports its compile commands.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  include(${CMAKE_CURRENT_LIST_DIR}/hygiene.cmake)
endif()

# Packing strips and installs the optimised build; the other builds have nothing to add.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_test(NAME package_deb_installs
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_package.sh ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/package-test
            ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_cli.py ${PROJECT_VERSION})
endif()

# The example maps that the README shows are the ones their script makes.
add_test(NAME examples_up_to_date COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/examples/make-examples.py --check)
