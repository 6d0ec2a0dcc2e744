# SPDX-License-Identifier: MIT
# What the Linux cross-builds share (cmake/i686-linux-gnu.cmake,
# cmake/s390x-linux-gnu.cmake): Debian's cross compiler for TRIPLET, with
# the C library it brings under /usr/TRIPLET, and the target's libacl and
# libattr in a sysroot of their own (scripts/cross-sysroot.sh makes
# build/sysroot/DEBIAN_ARCH; CELLNUDGE_SYSROOT names another). Linked
# statically, a program needs nothing of the target at run time: i386 ones
# run on an x86-64 kernel as they are, others under qemu-user.
#
# The including file sets cellnudge_triplet, cellnudge_debian_arch,
# cellnudge_multiarch (the libraries' folder name) and cellnudge_qemu (the
# emulator's name, or empty where the host runs the programs itself).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${cellnudge_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cellnudge_triplet}-g++)

if(NOT CELLNUDGE_SYSROOT)
  if(DEFINED ENV{CELLNUDGE_SYSROOT})
    set(CELLNUDGE_SYSROOT $ENV{CELLNUDGE_SYSROOT})
  else()
    get_filename_component(CELLNUDGE_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build/sysroot/${cellnudge_debian_arch}
                           ABSOLUTE)
  endif()
endif()
# Without it the programs would be built without ACLs and attributes, unseen.
if(NOT IS_DIRECTORY ${CELLNUDGE_SYSROOT})
  message(FATAL_ERROR "No sysroot ${CELLNUDGE_SYSROOT}: scripts/cross-sysroot.sh ${cellnudge_debian_arch} makes it")
endif()
# The try_compile projects of the configure read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CELLNUDGE_SYSROOT)

set(CMAKE_LIBRARY_ARCHITECTURE ${cellnudge_multiarch})
set(CMAKE_FIND_ROOT_PATH /usr/${cellnudge_triplet} ${CELLNUDGE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(cellnudge_qemu)
  find_program(CELLNUDGE_QEMU ${cellnudge_qemu})
  if(CELLNUDGE_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CELLNUDGE_QEMU})
  endif()
endif()
