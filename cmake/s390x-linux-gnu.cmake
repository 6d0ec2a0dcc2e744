# SPDX-License-Identifier: MIT
# Cross-builds for 64-bit big-endian IBM Z Linux with Debian's
# g++-s390x-linux-gnu; the programs run under qemu-user (qemu-user-static).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(cellnudge_triplet s390x-linux-gnu)
set(cellnudge_debian_arch s390x)
set(cellnudge_multiarch s390x-linux-gnu)
set(cellnudge_qemu qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
