/* SPDX-License-Identifier: MIT */
/* Fails the Nth call of one function in the process it is preloaded into.
 *
 *   FAULT_NAME   the point: a libfiu name ("posix/io/rw/write", "libc/mm/malloc", ...)
 *                or one of the calls that libfiu does not wrap, named "extra/<call>"
 *   FAULT_N      which call fails, counting from 1
 *   FAULT_ERRNO  the errno that the failing call sets (default EIO)
 *   FAULT_ALWAYS points that fail at every call: a comma-separated list of
 *                names, each with ":errno" after it or else failing with FAULT_ERRNO
 *   FAULT_LOG    a file that gets "fired <N>" when the fault fires and
 *                "calls <count>" at a normal exit
 *
 * Preload it before libfiu's own posix preload library:
 *   LD_PRELOAD="nth_fault.so /usr/lib/fiu/fiu_posix_preload.so"
 *
 * Some calls are also points of their own by what they are asked to do:
 * "extra/open_tmpfile" (open or openat of a file without a name),
 * "extra/open_create" (a new named file, O_CREAT | O_EXCL), "extra/open_directory"
 * (a directory opened), and "extra/acl" (fgetxattr or fsetxattr of an ACL).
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
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

/* The most points that FAULT_ALWAYS names, and the longest name. */
#define MOST_ALWAYS 4
#define LONGEST_NAME 64

static const char* gName;
static long gTarget;
static long gCount;
static int gErrno = EIO;
static const char* gLog;
static int gOwnPoint; /* the point is one of the wrappers below */

struct AlwaysPoint {
    char name[LONGEST_NAME];
    int error;
};
static struct AlwaysPoint gAlways[MOST_ALWAYS];
static int gAlwaysCount;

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
    /* Counted atomically: the tools' reader threads make calls too. */
    const long count = __atomic_add_fetch(&gCount, 1, __ATOMIC_SEQ_CST);
    if (count != gTarget) {
        return 0;
    }
    LogLine("fired", count);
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

/* True for the points that the wrappers below stand for. */
static int IsOwnPoint(const char* name)
{
    static const char kPrefix[] = "extra/";
    for (size_t index = 0; index < sizeof kPrefix - 1; ++index) {
        if (name[index] != kPrefix[index]) {
            return 0;
        }
    }
    return 1;
}

/* Reads "name[:errno],name[:errno]..." into gAlways. */
static void ReadAlwaysPoints(const char* list)
{
    while (list != NULL && *list != '\0' && gAlwaysCount < MOST_ALWAYS) {
        struct AlwaysPoint* point = &gAlways[gAlwaysCount++];
        size_t length = strcspn(list, ":,");
        if (length >= LONGEST_NAME) {
            length = LONGEST_NAME - 1;
        }
        memcpy(point->name, list, length);
        point->name[length] = '\0';
        list += strcspn(list, ":,");
        point->error = gErrno;
        if (*list == ':') {
            point->error = atoi(list + 1);
            list += strcspn(list, ",");
        }
        if (*list == ',') {
            ++list;
        }
    }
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

/* Looked up at the start: the tool removes its temporary file in a signal
 * handler, where looking a symbol up is not safe. */
static union Definition gNextUnlinkat;

__attribute__((constructor)) static void Start(void)
{
    gNextUnlinkat = NextDefinition("unlinkat");
    gName = getenv("FAULT_NAME");
    const char* target = getenv("FAULT_N");
    const char* chosenErrno = getenv("FAULT_ERRNO");
    gLog = getenv("FAULT_LOG");
    if (chosenErrno != NULL) {
        gErrno = atoi(chosenErrno);
    }
    ReadAlwaysPoints(getenv("FAULT_ALWAYS"));
    fiu_init(0);
    for (int index = 0; index < gAlwaysCount; ++index) {
        if (!IsOwnPoint(gAlways[index].name)) {
            fiu_enable(gAlways[index].name, 1, (void*)(long)gAlways[index].error, 0);
        }
    }
    /* FAULT_ALWAYS may be given alone, to send a run another way. */
    if (gName == NULL || target == NULL) {
        gName = NULL;
        return;
    }
    gTarget = atol(target);
    gOwnPoint = IsOwnPoint(gName);
    if (!gOwnPoint) {
        fiu_enable_external(gName, 1, (void*)(long)gErrno, 0, LibfiuDecides);
    }
}

__attribute__((destructor)) static void Finish(void)
{
    if (gName != NULL) {
        LogLine("calls", __atomic_load_n(&gCount, __ATOMIC_SEQ_CST));
    }
}

/* True when the call named fails now; the wrapper then returns -1. */
static int Fails(const char* call)
{
    if (call == NULL) {
        return 0;
    }
    for (int index = 0; index < gAlwaysCount; ++index) {
        if (IsOwnPoint(gAlways[index].name) && strcmp(gAlways[index].name + 6, call) == 0) {
            errno = gAlways[index].error;
            return 1;
        }
    }
    if (!gOwnPoint || strcmp(gName + 6, call) != 0 || !ThisCallFails()) {
        return 0;
    }
    errno = gErrno;
    return 1;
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

/* The point that an open of these flags is, besides the call itself. */
static const char* OpenPoint(int flags)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        return "open_tmpfile";
    }
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
        return "open_create";
    }
    if (flags & O_DIRECTORY) {
        return "open_directory";
    }
    return NULL;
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
    if (Fails("openat") || Fails(OpenPoint(flags))) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, int, ...), "openat")(directory, path, flags, mode);
}

/* libfiu wraps open itself ("posix/io/oc/open"); this adds the points by flags. */
int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if (Fails(OpenPoint(flags))) {
        return -1;
    }
    return NEXT(int (*)(const char*, int, ...), "open")(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list rest;
        va_start(rest, flags);
        mode = va_arg(rest, mode_t);
        va_end(rest);
    }
    if (Fails(OpenPoint(flags))) {
        return -1;
    }
    return NEXT(int (*)(const char*, int, ...), "open64")(path, flags, mode);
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

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags)
{
    if (Fails("linkat")) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, int, const char*, int), "linkat")(fromDirectory, from, toDirectory, to,
                                                                            flags);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    if (Fails("renameat")) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, int, const char*), "renameat")(fromDirectory, from, toDirectory, to);
}

int unlinkat(int directory, const char* path, int flags)
{
    if (Fails("unlinkat")) {
        return -1;
    }
    return ((int (*)(int, const char*, int))gNextUnlinkat.function)(directory, path, flags);
}

int fallocate(int descriptor, int mode, off_t offset, off_t length)
{
    if (Fails("fallocate")) {
        return -1;
    }
    return NEXT(int (*)(int, int, off_t, off_t), "fallocate")(descriptor, mode, offset, length);
}

int sync_file_range(int descriptor, off_t offset, off_t length, unsigned int flags)
{
    if (Fails("sync_file_range")) {
        return -1;
    }
    return NEXT(int (*)(int, off_t, off_t, unsigned int), "sync_file_range")(descriptor, offset, length, flags);
}

int flock(int descriptor, int operation)
{
    if (Fails("flock")) {
        return -1;
    }
    return NEXT(int (*)(int, int), "flock")(descriptor, operation);
}

off_t lseek(int descriptor, off_t offset, int whence)
{
    if (Fails("lseek")) {
        return -1;
    }
    return NEXT(off_t(*)(int, off_t, int), "lseek")(descriptor, offset, whence);
}

off_t lseek64(int descriptor, off_t offset, int whence)
{
    if (Fails("lseek")) {
        return -1;
    }
    return NEXT(off_t(*)(int, off_t, int), "lseek64")(descriptor, offset, whence);
}

int ioctl(int descriptor, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (Fails("ioctl")) {
        return -1;
    }
    return NEXT(int (*)(int, unsigned long, void*), "ioctl")(descriptor, request, argument);
}

int faccessat(int directory, const char* path, int mode, int flags)
{
    if (Fails("faccessat")) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, int, int), "faccessat")(directory, path, mode, flags);
}

int access(const char* path, int mode)
{
    if (Fails("access")) {
        return -1;
    }
    return NEXT(int (*)(const char*, int), "access")(path, mode);
}

/* The names under which ACLs are kept as extended attributes. */
static const char* AttributePoint(const char* name)
{
    return strncmp(name, "system.posix_acl_", 17) == 0 ? "acl" : NULL;
}

ssize_t fgetxattr(int descriptor, const char* name, void* value, size_t size)
{
    if (Fails("fgetxattr") || Fails(AttributePoint(name))) {
        return -1;
    }
    return NEXT(ssize_t(*)(int, const char*, void*, size_t), "fgetxattr")(descriptor, name, value, size);
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size, int flags)
{
    if (Fails("fsetxattr") || Fails(AttributePoint(name))) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, const void*, size_t, int), "fsetxattr")(descriptor, name, value, size, flags);
}

ssize_t flistxattr(int descriptor, char* list, size_t size)
{
    if (Fails("flistxattr")) {
        return -1;
    }
    return NEXT(ssize_t(*)(int, char*, size_t), "flistxattr")(descriptor, list, size);
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* limit)
{
    if (Fails("getrlimit")) {
        return -1;
    }
    return NEXT(int (*)(__rlimit_resource_t, struct rlimit*), "getrlimit")(resource, limit);
}

int statx(int directory, const char* path, int flags, unsigned mask, struct statx* status)
{
    if (Fails("statx")) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, int, unsigned, struct statx*), "statx")(directory, path, flags, mask, status);
}

int fstatfs(int descriptor, struct statfs* system)
{
    if (Fails("fstatfs")) {
        return -1;
    }
    return NEXT(int (*)(int, struct statfs*), "fstatfs")(descriptor, system);
}

int fstatat(int directory, const char* path, struct stat* status, int flags)
{
    if (Fails("fstatat")) {
        return -1;
    }
    return NEXT(int (*)(int, const char*, struct stat*, int), "fstatat")(directory, path, status, flags);
}

char* realpath(const char* path, char* resolved)
{
    if (Fails("realpath")) {
        return NULL;
    }
    return NEXT(char* (*)(const char*, char*), "realpath")(path, resolved);
}

ssize_t getrandom(void* into, size_t length, unsigned flags)
{
    if (Fails("getrandom")) {
        return -1;
    }
    return NEXT(ssize_t(*)(void*, size_t, unsigned), "getrandom")(into, length, flags);
}
