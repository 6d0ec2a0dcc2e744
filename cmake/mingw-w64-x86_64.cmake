# SPDX-License-Identifier: MIT
# Cross-builds the Windows programs with MinGW-w64 (Debian's g++-mingw-w64-x86-64).
# CELLNUDGE_STATIC_RUNTIME (on in the windows preset) links them statically,
# so that the .exe files need no DLL beside them, under Wine or Windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The POSIX thread model, which has std::mutex (GoogleTest needs it); linked
# statically, it needs no DLL either.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built for Windows run under Wine, with the address space laid
# out as its loader was linked for (tests/lib/programs.py says why).
find_program(CELLNUDGE_WINE_LOADER NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(CELLNUDGE_SETARCH setarch)
if(CELLNUDGE_WINE_LOADER AND CELLNUDGE_SETARCH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CELLNUDGE_SETARCH} -R ${CELLNUDGE_WINE_LOADER})
endif()
