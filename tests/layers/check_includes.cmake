# SPDX-License-Identifier: MIT
# Fails where a file under src/ or programs/ names a header by a path that
# could reach past its layer's include directories: one with a ".."
# component, an absolute one, or one hidden in a macro. The compiler looks
# for a quoted include beside the including file first, and resolves ".."
# after a layer's include directory, so "../notes/Terminal.hpp" from src/map/,
# "map/../notes/Terminal.hpp" and <../notes/notes/Terminal.hpp> all reach
# the notes, which the map's library is kept from. A file may still name a
# header of its own layer folder by leading "../" alone (src/platform/linux/
# naming "../Platform.hpp").
#
# cmake -DSOURCE_DIR=<the project's source tree> -P check_includes.cmake
set(failures 0)
set(includes 0)
foreach(top IN ITEMS src programs)
  set(patterns "")
  foreach(extension IN ITEMS c cc cpp cxx h hh hpp hxx inl ipp rc)
    list(APPEND patterns "${SOURCE_DIR}/${top}/*.${extension}")
  endforeach()
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${patterns})
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
    # The layer folder: src/<layer>, or programs.
    if(name MATCHES "^src/([^/]+)/")
      set(layer_folder "${SOURCE_DIR}/src/${CMAKE_MATCH_1}")
    else()
      set(layer_folder "${SOURCE_DIR}/${top}")
    endif()
    get_filename_component(directory "${source}" DIRECTORY)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      math(EXPR includes "${includes} + 1")
      set(why "")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include(_next)?[ \t]*([<\"])([^>\"]*)[>\"]")
        set(why "the path is hidden in a macro")
      else()
        set(delimiter "${CMAKE_MATCH_2}")
        string(REPLACE "\\" "/" path "${CMAKE_MATCH_3}")
        if(path MATCHES "^/|^[A-Za-z]:")
          set(why "the path is absolute")
        elseif(path MATCHES "(^|/)\\.\\.(/|$)")
          string(REGEX REPLACE "^(\\.\\./)+" "" rest "${path}")
          cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${directory}" NORMALIZE OUTPUT_VARIABLE target)
          cmake_path(IS_PREFIX layer_folder "${target}" NORMALIZE inside)
          if(NOT delimiter STREQUAL "\"")
            set(why "\"..\" after an include directory climbs out of it")
          elseif(rest MATCHES "(^|/)\\.\\.(/|$)")
            set(why "\"..\" after a folder name climbs out of an include directory")
          elseif(NOT inside)
            set(why "it climbs out of ${layer_folder}")
          elseif(NOT EXISTS "${target}")
            set(why "no such header in ${layer_folder}: the compiler would look in the include directories")
          endif()
        endif()
      endif()
      if(why)
        string(STRIP "${line}" shown)
        message("FAIL: ${name}: ${shown}: ${why}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${includes} includes may reach past their layer")
endif()
message("${includes} includes keep to their layers' include directories")
