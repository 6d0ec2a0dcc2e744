// SPDX-License-Identifier: MIT
// The process on Linux: random bits (getrandom) and the processors it is
// pinned to (sched_getaffinity).

#include "PlatformFeatures.hpp"
#include "platform/posix/Extras.hpp"

#include <sched.h>
#include <unistd.h>

#if CELLNUDGE_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace cellnudge::platform::extras {

#if CELLNUDGE_HAVE_GETRANDOM
std::optional<std::uint64_t> RandomBits() noexcept
{
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        return std::nullopt;
    }
    return bits;
}
#endif

#if CELLNUDGE_HAVE_SCHED_GETAFFINITY
std::optional<unsigned> ProcessorsPinned() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::nullopt;
}
#endif

}  // namespace cellnudge::platform::extras
