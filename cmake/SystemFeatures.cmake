# SPDX-License-Identifier: MIT
# What the POSIX seam may use beyond POSIX.1-2008, each found by a check of
# its own: CELLNUDGE_HAVE_<EXTRA> is 1 where the system has it, else 0 and
# the seam takes the POSIX path (src/platform/posix/Fallbacks.cpp). The Linux
# extras are looked for only on Linux and only with CELLNUDGE_PLATFORM_EXTRAS
# on; off, the programs are the POSIX baseline alone, as a system that has
# none of them would build them.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
include(CheckIncludeFileCXX)
include(CheckStructHasMember)

option(CELLNUDGE_PLATFORM_EXTRAS "Use the system's calls beyond POSIX where the configure finds them" ON)

set(cellnudge_extras
  NAMELESS_FILES PROC_DESCRIPTOR_PATHS FICLONERANGE FIEMAP COPY_FILE_RANGE FALLOCATE SYNC_FILE_RANGE FILE_SYSTEM_MAGIC
  STATX_MOUNT_ROOT CAPABILITIES INODE_FLAGS O_PATH LIBACL LIBATTR GETRANDOM SCHED_GETAFFINITY FLOCK)
foreach(extra ${cellnudge_extras})
  set(CELLNUDGE_HAVE_${extra} 0)
endforeach()

# Sets CELLNUDGE_HAVE_<extra> to 1 where the check variable says so.
macro(cellnudge_extra extra found)
  if(${found})
    set(CELLNUDGE_HAVE_${extra} 1)
  endif()
endmacro()

set(cellnudge_linux_extras OFF)
if(CELLNUDGE_PLATFORM_EXTRAS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(cellnudge_linux_extras ON)
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  check_cxx_symbol_exists(O_TMPFILE fcntl.h cellnudge_o_tmpfile)
  check_cxx_symbol_exists(linkat "fcntl.h;unistd.h" cellnudge_linkat)
  if(cellnudge_o_tmpfile AND cellnudge_linkat)
    set(CELLNUDGE_HAVE_NAMELESS_FILES 1)
  endif()
  # Linux's /proc/self/fd names each open file of the process.
  set(CELLNUDGE_HAVE_PROC_DESCRIPTOR_PATHS 1)
  check_cxx_symbol_exists(FICLONERANGE linux/fs.h cellnudge_ficlonerange)
  cellnudge_extra(FICLONERANGE cellnudge_ficlonerange)
  check_cxx_symbol_exists(FIEMAP_EXTENT_SHARED "linux/fs.h;linux/fiemap.h" cellnudge_fiemap)
  cellnudge_extra(FIEMAP cellnudge_fiemap)
  check_cxx_symbol_exists(copy_file_range unistd.h cellnudge_copy_file_range)
  cellnudge_extra(COPY_FILE_RANGE cellnudge_copy_file_range)
  check_cxx_source_compiles([=[
    #include <fcntl.h>
    int main() { return fallocate(0, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, 1); }]=] cellnudge_fallocate)
  cellnudge_extra(FALLOCATE cellnudge_fallocate)
  check_cxx_symbol_exists(sync_file_range fcntl.h cellnudge_sync_file_range)
  cellnudge_extra(SYNC_FILE_RANGE cellnudge_sync_file_range)
  check_include_file_cxx(linux/magic.h cellnudge_linux_magic)
  check_cxx_symbol_exists(fstatfs sys/statfs.h cellnudge_fstatfs)
  if(cellnudge_linux_magic AND cellnudge_fstatfs)
    set(CELLNUDGE_HAVE_FILE_SYSTEM_MAGIC 1)
  endif()
  check_cxx_symbol_exists(STATX_ATTR_MOUNT_ROOT sys/stat.h cellnudge_statx_mount_root)
  cellnudge_extra(STATX_MOUNT_ROOT cellnudge_statx_mount_root)
  check_cxx_source_compiles([=[
    #include <linux/capability.h>
    #include <sys/syscall.h>
    int main() { return SYS_capget + _LINUX_CAPABILITY_VERSION_3 + CAP_FOWNER; }]=] cellnudge_capabilities)
  cellnudge_extra(CAPABILITIES cellnudge_capabilities)
  check_cxx_symbol_exists(FS_IOC_GETFLAGS linux/fs.h cellnudge_inode_flags)
  cellnudge_extra(INODE_FLAGS cellnudge_inode_flags)
  check_cxx_symbol_exists(O_PATH fcntl.h cellnudge_o_path)
  cellnudge_extra(O_PATH cellnudge_o_path)
  check_cxx_symbol_exists(getrandom sys/random.h cellnudge_getrandom)
  cellnudge_extra(GETRANDOM cellnudge_getrandom)
  check_cxx_symbol_exists(sched_getaffinity sched.h cellnudge_sched_getaffinity)
  cellnudge_extra(SCHED_GETAFFINITY cellnudge_sched_getaffinity)
  check_cxx_symbol_exists(flock sys/file.h cellnudge_flock)
  cellnudge_extra(FLOCK cellnudge_flock)

  # The permissions, ACL and extended attributes a replacement carries over:
  # looked for, not required. Without them a replacement carries owner and
  # mode alone.
  find_library(ACL_LIBRARY acl)
  find_path(ACL_INCLUDE_DIR acl/libacl.h)
  if(ACL_LIBRARY AND ACL_INCLUDE_DIR)
    set(CELLNUDGE_HAVE_LIBACL 1)
  endif()
  find_library(ATTR_LIBRARY attr)
  find_path(ATTR_INCLUDE_DIR attr/libattr.h)
  if(ATTR_LIBRARY AND ATTR_INCLUDE_DIR)
    set(CELLNUDGE_HAVE_LIBATTR 1)
  endif()
  unset(CMAKE_REQUIRED_DEFINITIONS)
endif()

# POSIX itself, as each system spells it.
check_cxx_symbol_exists(fdatasync unistd.h cellnudge_fdatasync)
set(CELLNUDGE_HAVE_FDATASYNC 0)
cellnudge_extra(FDATASYNC cellnudge_fdatasync)
check_struct_has_member("struct stat" st_mtim sys/stat.h cellnudge_stat_mtim LANGUAGE CXX)
check_struct_has_member("struct stat" st_mtimespec sys/stat.h cellnudge_stat_mtimespec LANGUAGE CXX)
set(CELLNUDGE_HAVE_STAT_MTIMESPEC 0)
if(NOT cellnudge_stat_mtim AND cellnudge_stat_mtimespec)
  set(CELLNUDGE_HAVE_STAT_MTIMESPEC 1)
endif()

set(cellnudge_found_extras "")
foreach(extra ${cellnudge_extras})
  if(CELLNUDGE_HAVE_${extra})
    list(APPEND cellnudge_found_extras ${extra})
  endif()
endforeach()
list(JOIN cellnudge_found_extras " " cellnudge_found_text)
# The suites skip, saying why, the rows that need an extra this build lacks.
set(cellnudge_found_text_for_tests "${cellnudge_found_text}")
if(cellnudge_found_text STREQUAL "")
  set(cellnudge_found_text "none: the POSIX baseline alone")
endif()
message(STATUS "The system's calls beyond POSIX that the seam uses: ${cellnudge_found_text}")
