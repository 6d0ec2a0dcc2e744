# SPDX-License-Identifier: MIT
# Checks of what a release ships: the manual pages, the packages, the source
# release, the README's examples and the example maps and pictures. Their
# tools, Pillow among them, are found by cmake/Parts.cmake.

foreach(program cellnudge cellnudge8)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  add_test(NAME manual_lint_${program} COMMAND ${MANDOC_PROGRAM} -T lint -W warning ${page})
  add_test(NAME manual_renders_${program}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_manual.sh ${page} ${program} ${PROJECT_VERSION})
endforeach()

# The list of skipped tests that scripts/test.sh prints at its end.
add_test(NAME skipped_tests_listed
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_skipped_tests.py)

# Formatting and clang-tidy, where this build exports its compile commands.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  include(${CMAKE_CURRENT_LIST_DIR}/hygiene.cmake)
endif()

# Packing strips and installs the optimised build; the other builds have nothing to add.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # rpmbuild makes the .rpm; rpm lists it, rpm2cpio and cpio unpack it.
  foreach(generator DEB RPM)
    string(TOLOWER ${generator} kind)
    add_test(NAME package_${kind}_installs
      COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_package.sh ${generator} ${PROJECT_BINARY_DIR}
              ${PROJECT_BINARY_DIR}/package-test-${kind} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_cli.py ${PROJECT_VERSION})
  endforeach()
  add_test(NAME package_deb_lintian
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_lintian.sh ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/lintian-test)
  set_tests_properties(package_deb_lintian PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  # The source release, unpacked into an empty directory, builds and passes
  # its quick tests with the README's commands: a second build of the
  # project, so it takes a minute or two.
  add_test(NAME source_release_builds
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_source_release.py
            ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/source-release-test)
  set_tests_properties(source_release_builds PROPERTIES LABELS source_release SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()

# The example maps and pictures that the README shows are the ones their
# script makes, the pictures after a run from runs of the programs built here.
add_test(NAME examples_up_to_date
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/examples/make-examples.py --check
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>)

# Every command block of the README's usage section runs as written, with
# the programs built here, in a scratch copy of examples/.
add_test(NAME readme_examples_run
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_readme.py ${PROJECT_SOURCE_DIR}/README.md
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>)

# The manual page's examples run as the README's do.
add_test(NAME manual_examples_run
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_readme.py ${PROJECT_SOURCE_DIR}/README.md
          --cellnudge $<TARGET_FILE:cellnudge> --cellnudge8 $<TARGET_FILE:cellnudge8>
          --manual ${PROJECT_SOURCE_DIR}/man/cellnudge.1.in)
set_tests_properties(readme_examples_run manual_examples_run PROPERTIES
  ENVIRONMENT_MODIFICATION "PYTHONPATH=path_list_prepend:${CMAKE_CURRENT_LIST_DIR};PYTHONPATH=path_list_prepend:${CMAKE_CURRENT_LIST_DIR}/../lib")
