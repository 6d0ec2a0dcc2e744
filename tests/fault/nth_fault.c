/* SPDX-License-Identifier: MIT */
/* Fails the Nth call of one function in the process it is preloaded into.
 *
 *   FAULT_NAME   the point: a libfiu name ("posix/io/rw/write", "libc/mm/malloc", ...)
 *                or one of the calls that libfiu does not wrap, named "extra/<call>"
 *   FAULT_N      which call fails, counting from 1
 *   FAULT_ERRNO  the errno that the failing call sets (default EIO)
 *   FAULT_ALWAYS another point that fails at every call, with the same errno
 *   FAULT_LOG    a file that gets "fired <N>" when the fault fires and
 *                "calls <count>" at a normal exit
 *
 * Preload it before libfiu's own posix preload library:
 *   LD_PRELOAD="nth_fault.so /usr/lib/fiu/fiu_posix_preload.so"
 *
 * Everything it writes goes through raw system calls, so that neither its own
 * wrappers nor libfiu's see it, and it never allocates.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static const char* gName;
static long gTarget;
static long gCount;
static int gErrno = EIO;
static const char* gLog;
static int gOwnPoint; /* the point is one of the wrappers below */
static const char* gAlways;

static void LogLine(const char* word, long number)
{
    char line[64];
    size_t length = strlen(word);
    memcpy(line, word, length);
    line[length++] = ' ';
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0) {
        line[length++] = digits[--count];
    }
    line[length++] = '\n';
    if (gLog == NULL) {
        return;
    }
    const long descriptor = syscall(SYS_openat, AT_FDCWD, gLog, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (descriptor >= 0) {
        syscall(SYS_write, descriptor, line, length);
        syscall(SYS_close, descriptor);
    }
}

/* Counts one call of the point; true when this call is the one to fail. */
static int ThisCallFails(void)
{
    ++gCount;
    if (gCount != gTarget) {
        return 0;
    }
    LogLine("fired", gCount);
    return 1;
}

static int LibfiuDecides(const char* name, int* failnum, void** failinfo, unsigned* flags)
{
    (void)name;
    (void)failnum;
    (void)failinfo;
    (void)flags;
    return ThisCallFails();
}

__attribute__((constructor)) static void Start(void)
{
    gName = getenv("FAULT_NAME");
    const char* target = getenv("FAULT_N");
    const char* chosenErrno = getenv("FAULT_ERRNO");
    gLog = getenv("FAULT_LOG");
    if (gName == NULL || target == NULL) {
        gName = NULL;
        return;
    }
    gTarget = atol(target);
    if (chosenErrno != NULL) {
        gErrno = atoi(chosenErrno);
    }
    gOwnPoint = strncmp(gName, "extra/", 6) == 0;
    gAlways = getenv("FAULT_ALWAYS");
    fiu_init(0);
    if (!gOwnPoint) {
        fiu_enable_external(gName, 1, (void*)(long)gErrno, 0, LibfiuDecides);
    }
    if (gAlways != NULL && strncmp(gAlways, "extra/", 6) != 0) {
        fiu_enable(gAlways, 1, (void*)(long)gErrno, 0);
    }
}

__attribute__((destructor)) static void Finish(void)
{
    if (gName != NULL) {
        LogLine("calls", gCount);
    }
}

/* True when the call named fails now; the wrapper then returns -1. */
static int Fails(const char* call)
{
    if (gAlways != NULL && strncmp(gAlways, "extra/", 6) == 0 && strcmp(gAlways + 6, call) == 0) {
        errno = gErrno;
        return 1;
    }
    if (!gOwnPoint || strcmp(gName + 6, call) != 0 || !ThisCallFails()) {
        return 0;
    }
    errno = gErrno;
    return 1;
}

/* The next definition of a call: the one the wrapper stands in front of. */
#define NEXT(type, call) ((type)NextDefinition(call).function)

union Definition {
    void* object;
    void (*function)(void);
};

static union Definition NextDefinition(const char* call)
{
    union Definition definition;
    definition.object = dlsym(RTLD_NEXT, call);
    return definition;
}

int mkostemp(char* pattern, int flags)
{
    if (Fails("mkostemp")) {
        return -1;
    }
    return NEXT(int (*)(char*, int), "mkostemp")(pattern, flags);
}

int mkostemp64(char* pattern, int flags)
{
    if (Fails("mkostemp")) {
        return -1;
    }
    return NEXT(int (*)(char*, int), "mkostemp64")(pattern, flags);
}

int openat(int directory, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if (Fails("openat")) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, int, ...), "openat")(directory, path, flags, mode);
}

int fchmod(int descriptor, mode_t mode)
{
    if (Fails("fchmod")) {
        return -1;
    }
    return NEXT(int (*)(int, mode_t), "fchmod")(descriptor, mode);
}

int chmod(const char* path, mode_t mode)
{
    if (Fails("chmod")) {
        return -1;
    }
    return NEXT(int (*)(const char*, mode_t), "chmod")(path, mode);
}

int fchown(int descriptor, uid_t owner, gid_t group)
{
    if (Fails("fchown")) {
        return -1;
    }
    return NEXT(int (*)(int, uid_t, gid_t), "fchown")(descriptor, owner, group);
}

int chown(const char* path, uid_t owner, gid_t group)
{
    if (Fails("chown")) {
        return -1;
    }
    return NEXT(int (*)(const char*, uid_t, gid_t), "chown")(path, owner, group);
}

int stat(const char* path, struct stat* status)
{
    if (Fails("stat")) {
        return -1;
    }
    return NEXT(int (*)(const char*, struct stat*), "stat")(path, status);
}

int lstat(const char* path, struct stat* status)
{
    if (Fails("lstat")) {
        return -1;
    }
    return NEXT(int (*)(const char*, struct stat*), "lstat")(path, status);
}

int fstat(int descriptor, struct stat* status)
{
    if (Fails("fstat")) {
        return -1;
    }
    return NEXT(int (*)(int, struct stat*), "fstat")(descriptor, status);
}

ssize_t readlink(const char* path, char* into, size_t size)
{
    if (Fails("readlink")) {
        return -1;
    }
    return NEXT(ssize_t(*)(const char*, char*, size_t), "readlink")(path, into, size);
}

ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t length, unsigned flags)
{
    if (Fails("copy_file_range")) {
        return -1;
    }
    return NEXT(ssize_t(*)(int, off_t*, int, off_t*, size_t, unsigned), "copy_file_range")(from, fromOffset, to,
                                                                                           toOffset, length, flags);
}

ssize_t sendfile(int to, int from, off_t* offset, size_t count)
{
    if (Fails("sendfile")) {
        return -1;
    }
    return NEXT(ssize_t(*)(int, int, off_t*, size_t), "sendfile")(to, from, offset, count);
}

ssize_t splice(int from, loff_t* fromOffset, int to, loff_t* toOffset, size_t length, unsigned flags)
{
    if (Fails("splice")) {
        return -1;
    }
    return NEXT(ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned), "splice")(from, fromOffset, to, toOffset,
                                                                                    length, flags);
}
