# SPDX-License-Identifier: MIT
# Read by cpack before each package it makes. The source release is the one
# package made of installed directories (the source tree); for it, every file
# that git does not track is left out, whatever lies in the tree when cpack
# runs: build trees, scratch files, an editor's backups.
if(NOT CPACK_INSTALLED_DIRECTORIES)
  return()
endif()
list(GET CPACK_INSTALLED_DIRECTORIES 0 source_dir)

find_program(CELLNUDGE_GIT git)
set(untracked_status 1)
if(CELLNUDGE_GIT)
  # Without --exclude-standard the list holds the ignored files too; a
  # directory that holds nothing tracked is listed once, as "dir/".
  execute_process(COMMAND ${CELLNUDGE_GIT} -C ${source_dir} ls-files --others --directory
    OUTPUT_VARIABLE untracked RESULT_VARIABLE untracked_status ERROR_QUIET)
endif()

# OUT is PATH as a regular expression that matches it alone.
function(cellnudge_regex_escape out path)
  string(REGEX REPLACE "([][.+*?^$(){}|\\\\])" "\\\\\\1" escaped "${path}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

cellnudge_regex_escape(source_pattern "${source_dir}")
# The .git of a work tree added with git worktree is a file, not a directory.
list(APPEND CPACK_IGNORE_FILES "^${source_pattern}/\\.git(/|$)")
if(untracked_status EQUAL 0)
  string(REGEX REPLACE "\n$" "" untracked "${untracked}")
  string(REPLACE "\n" ";" untracked "${untracked}")
  foreach(path IN LISTS untracked)
    cellnudge_regex_escape(pattern "${path}")
    if(pattern MATCHES "/$")
      list(APPEND CPACK_IGNORE_FILES "^${source_pattern}/${pattern}")
    else()
      list(APPEND CPACK_IGNORE_FILES "^${source_pattern}/${pattern}$")
    endif()
  endforeach()
else()
  # Not a git work tree (an unpacked source release): it holds only what
  # was tracked, and whatever was built and run in it: the build trees and
  # the bytecode of the Python tests, which .gitignore names.
  message(STATUS "${source_dir} is not a git work tree: packing all but build/ and __pycache__/")
  list(APPEND CPACK_IGNORE_FILES "^${source_pattern}/build/" "/__pycache__/")
endif()
