// SPDX-License-Identifier: MIT
// 64-bit file offsets and times for the seam, asked for here, before any
// system header, where the compiler's long is 32 bits (glibc on i386, armhf,
// mipsel): maps past 2 GiB and files dated past 2038 then open whatever
// flags these files are compiled with. The build sets the same for all of
// its C++ code (cmake/LargeFiles.cmake). Where long is 64 bits both are so
// already, and glibc would only rename its calls.
#pragma once

#if defined(__SIZEOF_LONG__) && __SIZEOF_LONG__ == 4
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#ifndef _TIME_BITS
#define _TIME_BITS 64
#endif
#endif
