// SPDX-License-Identifier: MIT
// What a run holds of a file beyond its bytes: the lock over OUTPUT while a
// stage goes into it, and the mark a named file would carry to go with its
// process (none here: a name outlives the process that made it).

#include "Extras.hpp"
#include "Posix.hpp"

#include <fcntl.h>

#include <cerrno>

namespace cellnudge::platform {

void LockWhole(const Handle& file, const std::string& path)
{
    if (extras::LockWholeFile(file.Native(), path)) {
        return;
    }
    // fcntl(F_SETLKW) over every byte, which POSIX gives everywhere: held by
    // the process until it closes any descriptor of the file, and waiting
    // while another process holds it. Where the file system takes no lock
    // at all (a network file system without its lock service), the map
    // goes in without one, as it would on a system without locks.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(file.Native(), F_SETLKW, &whole) != 0) {
        if (extras::LockNotSupported(errno)) {
            return;
        }
        if (errno != EINTR) {
            Fail(Action::Lock, path);
        }
    }
}

namespace extras {

bool LockNotSupported(int error) noexcept
{
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

}  // namespace extras

void KeepAfterClose(const Handle& /*file*/, const std::string& /*path*/) {}

}  // namespace cellnudge::platform
