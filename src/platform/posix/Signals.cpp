// SPDX-License-Identifier: MIT
// The signals that end the process: their handler, installed only once the
// run has something to clean up, the holds and blocks that keep it off a
// step half done, and the deferral of a step that must not be cut short.

#include "Posix.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cellnudge::platform {
namespace {

// What clears the progress line, as the notes keep it; the handler reads
// both at once.
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free);
std::atomic<const char*> gClearBytes{nullptr};
std::atomic<const std::atomic<std::size_t>*> gClearLength{nullptr};

// What removes the run's temporary file, as the registry above named it.
static_assert(std::atomic<void (*)() noexcept>::is_always_lock_free);
std::atomic<void (*)() noexcept> gFatalCleanup{nullptr};

// Whether CatchFatalSignals has installed the handlers. Set and read on the
// main thread only.
bool gCaught = false;

// The main thread's signal mask before HoldHandlers, which is not nested,
// and whether the hold blocked anything. Only that thread holds them: the
// workers block every fatal signal.
sigset_t gMaskBeforeHold;
bool gHolding = false;
bool gHoldBlocked = false;

// The same for BlockFatalSignals.
sigset_t gMaskBeforeBlock;

// The fatal signals wait (DeferFatalSignals), and the first that came.
volatile sig_atomic_t gDeferring = 0;
volatile sig_atomic_t gDeferred = 0;

void RunFatalCleanup() noexcept
{
    if (void (*cleanup)() noexcept = gFatalCleanup.load()) {
        cleanup();
    }
}

// Writes what clears the progress line, with write(2) alone.
void ClearLine()
{
    // A standard error onto a map takes nothing, not even this.
    if (Silenced(STDERR_FILENO)) {
        return;
    }
    const char* bytes = gClearBytes.load();
    const std::atomic<std::size_t>* length = gClearLength.load();
    if (bytes == nullptr || length == nullptr) {
        return;
    }
    std::size_t left = length->load();
    if (left > 0) {
        // A standard error whose reader has gone must not end the run by
        // SIGPIPE in place of the signal being handled.
        signal(SIGPIPE, SIG_IGN);
    }
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, bytes, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Whether a signal comes from outside the process (a kill, a terminal, a
// timer), not from a fault of its own.
bool SentFromOutside(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
        return false;
    default:
        return true;
    }
}

void RemoveTemporaryAndEnd(int signalNumber)
{
    // While a step that must not be cut short runs, the first signal sent
    // to the process waits for its end (ActOnDeferredSignals); a second of
    // the same kind ends the run at once, and so does a fault of the
    // process's own, which would only come again.
    if (gDeferring != 0 && gDeferred != signalNumber && SentFromOutside(signalNumber)) {
        if (gDeferred == 0) {
            gDeferred = signalNumber;
        }
        return;
    }
    const int savedErrno = errno;
    // The handler runs with every fatal signal held (sa_mask).
    RunFatalCleanup();
    ClearLine();
    errno = savedErrno;
    // End by the same signal, so that the caller sees how the run ended.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

}  // namespace

void ForEachFatalSignal(const std::function<void(int)>& act)
{
    static constexpr int kFatal[] = {
        SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
        SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGIO
        SIGIO,
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
        SIGSYS,
    };
    for (const int signalNumber : kFatal) {
        act(signalNumber);
    }
#ifdef SIGRTMIN
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        act(signalNumber);
    }
#endif
}

sigset_t FatalSignals()
{
    sigset_t set;
    sigemptyset(&set);
    ForEachFatalSignal([&set](int signalNumber) { sigaddset(&set, signalNumber); });
    return set;
}

void CatchFatalSignals() noexcept
{
    if (gCaught) {
        return;
    }
    // One sigaction a signal sets the handler and gives the one before it. A
    // signal the caller chose to ignore (nohup) is set back to ignored; the
    // fatal signals are blocked meanwhile, so that none meets the handler in
    // between, and one of those that came is let go as ignored.
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndEnd;
    action.sa_mask = FatalSignals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &action.sa_mask, &before);
    ForEachFatalSignal([&action](int signalNumber) {
        struct sigaction previous {};
        if (sigaction(signalNumber, &action, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            sigaction(signalNumber, &previous, nullptr);
        }
    });
    gCaught = true;
    // Within a hold that had nothing to block, the signals stay blocked
    // until its end: the handlers may not see what it changes half done.
    if (gHolding && !gHoldBlocked) {
        gMaskBeforeHold = before;
        gHoldBlocked = true;
        return;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void HoldHandlers() noexcept
{
    gHolding = true;
    // Before the handlers are installed there is none to keep off: the
    // sigprocmask pair is saved.
    if (!gCaught) {
        return;
    }
    const sigset_t set = FatalSignals();
    pthread_sigmask(SIG_BLOCK, &set, &gMaskBeforeHold);
    gHoldBlocked = true;
}

void ReleaseHandlers() noexcept
{
    if (gHoldBlocked) {
        gHoldBlocked = false;
        pthread_sigmask(SIG_SETMASK, &gMaskBeforeHold, nullptr);
    }
    gHolding = false;
}

void BlockFatalSignals() noexcept
{
    const sigset_t set = FatalSignals();
    pthread_sigmask(SIG_BLOCK, &set, &gMaskBeforeBlock);
}

void UnblockFatalSignals() noexcept
{
    pthread_sigmask(SIG_SETMASK, &gMaskBeforeBlock, nullptr);
}

void DeferFatalSignals() noexcept
{
    // Without the handler the signal could not wait.
    CatchFatalSignals();
    gDeferred = 0;
    gDeferring = 1;
}

void ActOnDeferredSignals() noexcept
{
    // Block the fatal signals while the deferral ends, so that one coming
    // meanwhile is neither lost nor acted on twice.
    sigset_t before;
    const sigset_t set = FatalSignals();
    pthread_sigmask(SIG_BLOCK, &set, &before);
    gDeferring = 0;
    const int deferred = gDeferred;
    gDeferred = 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The signal that waited ends the run now, by its own handler.
    if (deferred != 0) {
        raise(deferred);
    }
}

void SetFatalCleanup(void (*cleanup)() noexcept) noexcept
{
    gFatalCleanup.store(cleanup);
}

void SetLineToClearOnSignal(const char* bytes, const std::atomic<std::size_t>* length) noexcept
{
    if (bytes != nullptr) {
        CatchFatalSignals();
    }
    // The handler may run between the two stores: it then sees no bytes, or
    // a length of 0 until the bytes are written.
    gClearBytes.store(nullptr);
    gClearLength.store(length);
    gClearBytes.store(bytes);
}

void RemovePendingTemporary() noexcept
{
    const HandlersHeld held;
    RunFatalCleanup();
}

}  // namespace cellnudge::platform
