/* SPDX-License-Identifier: MIT */
/* Lets the first REFUSE_CLONE_AFTER calls of ioctl(FICLONERANGE) through and
 * refuses every later one, as a file system that stops sharing blocks
 * part-way would (EOPNOTSUPP). Preloaded into a run by test_sparse.py. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>

static long gCalls;

int ioctl(int descriptor, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    static int (*real)(int, unsigned long, ...);
    if (real == NULL) {
        /* The way POSIX gives to take a function from dlsym. */
        *(void**)(&real) = dlsym(RTLD_NEXT, "ioctl");
    }
    const char* after = getenv("REFUSE_CLONE_AFTER");
    if (request == FICLONERANGE && after != NULL && ++gCalls > atol(after)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(descriptor, request, argument);
}
