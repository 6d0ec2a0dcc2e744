# SPDX-License-Identifier: MIT
# Runs check_includes.cmake on small trees of one include each, as a file of
# one layer could spell its way into another, and fails where the check
# passes a spelling it must refuse or refuses one it must pass.
#
# cmake -DSCRATCH=<an empty directory> -P check_includes_catches.cmake
set(rows
  # outcome, the including file, its include line
  [=[refused|src/map/Job.cpp|#include "../notes/Terminal.hpp"]=]
  [=[refused|src/map/Job.cpp|#include "map/../notes/Terminal.hpp"]=]
  [=[refused|src/map/Job.cpp|#include <../notes/notes/Terminal.hpp>]=]
  [=[refused|src/map/Job.cpp|#include "..\notes\Terminal.hpp"]=]
  [=[refused|src/map/Job.cpp|#  include   "../../src/notes/Terminal.hpp"]=]
  [=[refused|src/map/Job.cpp|#include "/usr/src/notes/Terminal.hpp"]=]
  [=[refused|src/map/Job.cpp|#include CLIMBING_HEADER]=]
  [=[refused|src/platform/linux/Output.cpp|#include "../notes/Terminal.hpp"]=]
  [=[refused|src/platform/linux/Output.cpp|#include "../../notes/Terminal.hpp"]=]
  [=[refused|programs/cellnudge.cpp|#include "../src/cli/RunTool.hpp"]=]
  [=[passed|src/platform/linux/Output.cpp|#include "../Platform.hpp"]=]
  [=[passed|src/map/Job.cpp|#include "map/Job.hpp"]=]
  [=[passed|src/map/Job.cpp|#include <vector>]=])

get_filename_component(check "${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake" ABSOLUTE)
set(failures 0)
set(index 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 outcome)
  list(GET fields 1 file)
  list(GET fields 2 line)
  set(tree "${SCRATCH}/${index}")
  file(REMOVE_RECURSE "${tree}")
  # The headers that the spellings reach, where a real tree has them.
  foreach(header IN ITEMS src/map/Job.hpp src/notes/Terminal.hpp src/platform/Platform.hpp src/cli/RunTool.hpp)
    file(WRITE "${tree}/${header}" "// SPDX-License-Identifier: MIT\n#pragma once\n")
  endforeach()
  file(WRITE "${tree}/${file}" "// SPDX-License-Identifier: MIT\n${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${check}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    set(got passed)
  else()
    set(got refused)
  endif()
  if(got STREQUAL outcome)
    message("ok: ${file}: ${line}: ${got}")
  else()
    message("FAIL: ${file}: ${line}: ${got}, where it must be ${outcome}:\n${output}")
    math(EXPR failures "${failures} + 1")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${index} spellings judged wrongly")
endif()
message("${index} spellings judged as they must be")
