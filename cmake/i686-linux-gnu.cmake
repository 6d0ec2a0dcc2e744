# SPDX-License-Identifier: MIT
# Cross-builds for 32-bit x86 Linux with Debian's g++-i686-linux-gnu; the
# programs run on an x86-64 kernel as they are.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(cellnudge_triplet i686-linux-gnu)
set(cellnudge_debian_arch i386)
set(cellnudge_multiarch i386-linux-gnu)
set(cellnudge_qemu "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
