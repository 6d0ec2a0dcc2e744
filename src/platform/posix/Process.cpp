// SPDX-License-Identifier: MIT
// The process: standard descriptors closed at the start, the file-size limit,
// the signals that end the process, and standard output.

#include "Posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <system_error>

namespace cellnudge::platform {
namespace {

// Standard descriptors that were closed when the run started. They are opened
// on the null device at once, so that no file of the tool's takes their
// number, but nothing the caller set up is behind them.
bool gClosedAtStart[3] = {false, false, false};

// Standard descriptors the run writes nothing more to: they are onto INPUT or
// OUTPUT, whose bytes no message may touch.
bool gSilenced[3] = {false, false, false};

// Standard output and standard error as they were when the run started
// (isatty, fstat): a descriptor keeps its file for the whole run, so they
// are asked once.
StandardStream gStreams[3];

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
    if (gSilenced[STDERR_FILENO]) {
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

void Fail(Action action, const std::string& path, int error)
{
    throw Failure(action, path, std::error_code(error, std::generic_category()));
}

bool ClosedAtStart(int descriptor)
{
    return descriptor >= STDIN_FILENO && descriptor <= STDERR_FILENO && gClosedAtStart[descriptor];
}

bool AnyClosedAtStart()
{
    return std::find(std::begin(gClosedAtStart), std::end(gClosedAtStart), true) != std::end(gClosedAtStart);
}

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

void PrepareProcess()
{
    // One poll asks of the three at once: POLLNVAL marks a closed one. Where
    // poll gives no answer (a descriptor limit below 3), fcntl asks of each.
    struct pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    const bool polled = poll(standard, 3, 0) >= 0;
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        const bool closed =
            polled ? (standard[descriptor].revents & POLLNVAL) != 0 : fcntl(descriptor, F_GETFD) < 0 && errno == EBADF;
        if (closed) {
            gClosedAtStart[descriptor] = true;
            // The lowest free number: this one, since those below are open.
            if (open("/dev/null", O_RDWR) != descriptor) {
                Fail(Action::Open, "/dev/null");
            }
        }
    }

    for (const int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
        StandardStream& stream = gStreams[descriptor];
        if (!gClosedAtStart[descriptor]) {
            stream.known = fstat(descriptor, &stream.status) == 0;
            // A terminal is a character device: isatty (an ioctl) is asked
            // only of one, and once of standard error on the same device
            // file as standard output (a terminal, the null device).
            const StandardStream& output = gStreams[STDOUT_FILENO];
            const bool asOutput = descriptor == STDERR_FILENO && !gClosedAtStart[STDOUT_FILENO] && output.known &&
                                  stream.known && SameFile(output.status, stream.status);
            if (asOutput) {
                stream.terminal = output.terminal;
            } else {
                stream.terminal = (!stream.known || S_ISCHR(stream.status.st_mode)) && isatty(descriptor) == 1;
            }
        }
    }

    signal(SIGXFSZ, SIG_IGN);
}

bool StandardStreamIsTerminal(int descriptor) noexcept
{
    return (descriptor == STDOUT_FILENO || descriptor == STDERR_FILENO) && gStreams[descriptor].terminal;
}

const StandardStream& StandardStreamAtStart(int descriptor) noexcept
{
    return gStreams[descriptor];
}

bool Silenced(int descriptor) noexcept
{
    return descriptor >= STDIN_FILENO && descriptor <= STDERR_FILENO && gSilenced[descriptor];
}

void SilenceStandardStreams(StandardStreams streams) noexcept
{
    gSilenced[STDOUT_FILENO] = gSilenced[STDOUT_FILENO] || streams.output;
    gSilenced[STDERR_FILENO] = gSilenced[STDERR_FILENO] || streams.error;
}

bool WriteStandardOutput(std::string_view text) noexcept
{
    if (gClosedAtStart[STDOUT_FILENO] || gSilenced[STDOUT_FILENO]) {
        return false;
    }
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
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

bool NameExists(const char* path) noexcept
{
    struct stat facts {};
    return lstat(path, &facts) == 0;
}

void RemovePendingTemporary() noexcept
{
    const HandlersHeld held;
    RunFatalCleanup();
}

}  // namespace cellnudge::platform
