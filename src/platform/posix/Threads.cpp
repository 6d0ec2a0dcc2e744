// SPDX-License-Identifier: MIT
// The worker threads: how many processors there are for them, and a start
// that keeps the signals that end the process off them.

#include "Extras.hpp"
#include "Posix.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace cellnudge::platform {

unsigned ProcessorsAvailable() noexcept
{
    if (const std::optional<unsigned> pinned = extras::ProcessorsPinned()) {
        return *pinned;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : std::max(std::thread::hardware_concurrency(), 1U);
}

std::thread StartThread(std::function<void()> body)
{
    // A new thread starts with its creator's mask: the signals are held here
    // for as long as it takes to start it. A fault of the thread's own (a bad
    // address, a bad instruction) still reaches the handler on that thread,
    // since a held one would end the process at once.
    sigset_t held = FatalSignals();
    for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        sigdelset(&held, own);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace cellnudge::platform
