// SPDX-License-Identifier: MIT
// The lock over a whole file that runs writing one OUTPUT directly respect
// (flock).

#include "PlatformFeatures.hpp"
#include "platform/posix/Extras.hpp"
#include "platform/posix/Posix.hpp"

#include <cerrno>

#if CELLNUDGE_HAVE_FLOCK
#include <sys/file.h>
#endif

namespace cellnudge::platform::extras {

#if CELLNUDGE_HAVE_FLOCK
bool LockWholeFile(int file, const std::string& path)
{
    // flock(LOCK_EX): advisory, held by the open file itself until it is
    // closed (no other descriptor of the process lets go of it), and
    // waiting while another run holds it. A file system that takes no such
    // lock is asked for POSIX's.
    while (flock(file, LOCK_EX) != 0) {
        if (LockNotSupported(errno)) {
            return false;
        }
        if (errno != EINTR) {
            Fail(Action::Lock, path);
        }
    }
    return true;
}
#endif

}  // namespace cellnudge::platform::extras
