/* SPDX-License-Identifier: MIT */
/* Changes a file, as another process would, while the process it is preloaded
 * into reads it: after the Nth read of that file (read, pread or
 * copy_file_range from a descriptor onto it), the file is cut to half its
 * length, grown, or rewritten in place.
 *
 *   CHANGE_INPUT_PATH    the file
 *   CHANGE_INPUT_AFTER   after which read of it, counting from 1
 *   CHANGE_INPUT_ACTION  shrink, grow, rewrite, or replace (another file
 *                        renamed over it, which leaves its bytes as they are)
 *   CHANGE_INPUT_OPENS   instead of after a read: just before the file is
 *                        opened for writing as an existing file (O_CREAT
 *                        without O_EXCL), at the first such open ("first")
 *                        or at each ("every")
 *   CHANGE_INPUT_LOG     a file that gets "changed" each time a change is made
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static long gReads;
static int gDone;

/* Whether other is the file that CHANGE_INPUT_PATH names. */
static int IsTheFile(const struct stat* other)
{
    const char* path = getenv("CHANGE_INPUT_PATH");
    struct stat file;
    return path != NULL && stat(path, &file) == 0 && file.st_dev == other->st_dev && file.st_ino == other->st_ino;
}

static int OntoTheFile(int descriptor)
{
    struct stat opened;
    return fstat(descriptor, &opened) == 0 && IsTheFile(&opened);
}

static void Logged(void)
{
    const char* log = getenv("CHANGE_INPUT_LOG");
    if (log != NULL) {
        const int logged = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logged >= 0) {
            (void)syscall(SYS_write, logged, "changed\n", (size_t)8);
            syscall(SYS_close, logged);
        }
    }
}

static void Change(void)
{
    const char* path = getenv("CHANGE_INPUT_PATH");
    const char* action = getenv("CHANGE_INPUT_ACTION");
    if (action != NULL && strcmp(action, "replace") == 0) {
        char other[4096];
        strncpy(other, path, sizeof other - 5);
        other[sizeof other - 5] = '\0';
        strcat(other, ".new");
        const int fresh = (int)syscall(SYS_openat, AT_FDCWD, other, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fresh >= 0) {
            (void)syscall(SYS_write, fresh, "another map", (size_t)11);
            syscall(SYS_close, fresh);
            (void)syscall(SYS_renameat, AT_FDCWD, other, AT_FDCWD, path);
            Logged();
        }
        return;
    }
    const int descriptor = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
    struct stat file;
    if (descriptor < 0 || action == NULL || fstat(descriptor, &file) != 0) {
        return;
    }
    static const char kBytes[4096] = {'c', 'h', 'a', 'n', 'g', 'e', 'd'};
    if (strcmp(action, "shrink") == 0) {
        (void)ftruncate(descriptor, file.st_size / 2);
    } else if (strcmp(action, "grow") == 0) {
        (void)syscall(SYS_pwrite64, descriptor, kBytes, sizeof kBytes, (off_t)file.st_size);
    } else {
        (void)syscall(SYS_pwrite64, descriptor, kBytes, (size_t)16, (off_t)0);
    }
    syscall(SYS_close, descriptor);
    Logged();
}

static void Counted(int descriptor)
{
    const char* after = getenv("CHANGE_INPUT_AFTER");
    if (after == NULL || __atomic_load_n(&gDone, __ATOMIC_SEQ_CST) || !OntoTheFile(descriptor)) {
        return;
    }
    if (__atomic_add_fetch(&gReads, 1, __ATOMIC_SEQ_CST) == atol(after) &&
        !__atomic_exchange_n(&gDone, 1, __ATOMIC_SEQ_CST)) {
        Change();
    }
}

ssize_t read(int descriptor, void* bytes, size_t count)
{
    const ssize_t result = syscall(SYS_read, descriptor, bytes, count);
    Counted(descriptor);
    return result;
}

ssize_t pread64(int descriptor, void* bytes, size_t count, off_t offset)
{
    const ssize_t result = syscall(SYS_pread64, descriptor, bytes, count, offset);
    Counted(descriptor);
    return result;
}

ssize_t pread(int descriptor, void* bytes, size_t count, off_t offset)
{
    return pread64(descriptor, bytes, count, offset);
}

ssize_t copy_file_range(int from, off_t* fromOffset, int to, off_t* toOffset, size_t count, unsigned flags)
{
    const ssize_t result = syscall(SYS_copy_file_range, from, fromOffset, to, toOffset, count, flags);
    Counted(from);
    return result;
}

/* An open for writing of the file itself, not of a new one in its place. */
static void Opening(int directory, const char* name, int flags)
{
    const char* opens = getenv("CHANGE_INPUT_OPENS");
    struct stat named;
    if (opens == NULL || (flags & O_CREAT) == 0 || (flags & O_EXCL) != 0 || (flags & O_TMPFILE) == O_TMPFILE ||
        fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !IsTheFile(&named)) {
        return;
    }
    if (strcmp(opens, "every") == 0 || !__atomic_exchange_n(&gDone, 1, __ATOMIC_SEQ_CST)) {
        Change();
    }
}

int openat(int directory, const char* name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    Opening(directory, name, flags);
    return (int)syscall(SYS_openat, directory, name, flags, mode);
}

int openat64(int directory, const char* name, int flags, ...) __attribute__((alias("openat")));
