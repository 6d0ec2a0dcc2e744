// SPDX-License-Identifier: MIT
// What a run holds of a file beyond its bytes: the lock over OUTPUT while a
// stage goes into it, and the mark a named file would carry to go with its
// process (none here: a name outlives the process that made it).

#include "Linux.hpp"

#if CELLNUDGE_HAVE_FLOCK
#include <sys/file.h>
#else
#include <fcntl.h>
#endif

#include <cerrno>

namespace cellnudge::platform {

void LockWhole(const Handle& file, const std::string& path)
{
#if CELLNUDGE_HAVE_FLOCK
    // flock(LOCK_EX): advisory, held by the open file itself until it is
    // closed, and waiting while another run holds it. Only runs of the
    // tools (and programs that ask for it) respect it.
    while (flock(file.Native(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            Fail(Action::Lock, path);
        }
    }
#else
    // fcntl(F_SETLKW) over every byte, which POSIX gives everywhere: held by
    // the process until it closes any descriptor of the file.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(file.Native(), F_SETLKW, &whole) != 0) {
        if (errno != EINTR) {
            Fail(Action::Lock, path);
        }
    }
#endif
}

void KeepAfterClose(const Handle& /*file*/, const std::string& /*path*/) {}

}  // namespace cellnudge::platform
