// SPDX-License-Identifier: MIT
// The process: standard descriptors closed at the start, the file-size limit,
// the signals that end the process, and standard output.

#include "Posix.hpp"

#include <fcntl.h>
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

// What clears the progress line, as the notes keep it; the handler reads
// both at once.
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free);
std::atomic<const char*> gClearBytes{nullptr};
std::atomic<const std::atomic<std::size_t>*> gClearLength{nullptr};

// What removes the run's temporary file, as the registry above named it.
static_assert(std::atomic<void (*)() noexcept>::is_always_lock_free);
std::atomic<void (*)() noexcept> gFatalCleanup{nullptr};

// The signal mask before HoldHandlers, which is not nested.
sigset_t gMaskBeforeHold;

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

void RemoveTemporaryAndEnd(int signalNumber)
{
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

sigset_t FatalSignals()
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
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kFatal) {
        sigaddset(&set, signalNumber);
    }
#ifdef SIGRTMIN
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        sigaddset(&set, signalNumber);
    }
#endif
    return set;
}

void HoldHandlers() noexcept
{
    const sigset_t set = FatalSignals();
    sigprocmask(SIG_BLOCK, &set, &gMaskBeforeHold);
}

void ReleaseHandlers() noexcept
{
    sigprocmask(SIG_SETMASK, &gMaskBeforeHold, nullptr);
}

void SetFatalCleanup(void (*cleanup)() noexcept) noexcept
{
    gFatalCleanup.store(cleanup);
}

void PrepareProcess()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
            gClosedAtStart[descriptor] = true;
            // The lowest free number: this one, since those below are open.
            if (open("/dev/null", O_RDWR) != descriptor) {
                Fail(Action::Open, "/dev/null");
            }
        }
    }

    signal(SIGXFSZ, SIG_IGN);

    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndEnd;
    action.sa_mask = FatalSignals();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (sigismember(&action.sa_mask, signalNumber) != 1) {
            continue;
        }
        struct sigaction previous {};
        // A signal that the caller chose to ignore (nohup) stays ignored.
        if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(signalNumber, &action, nullptr);
        }
    }
}

bool Silenced(int descriptor) noexcept
{
    return descriptor >= STDIN_FILENO && descriptor <= STDERR_FILENO && gSilenced[descriptor];
}

StandardStreams StandardStreamsOnto(const std::string& path) noexcept
{
    // Without /proc the names of the standard streams lead nowhere, but they
    // still mean the streams themselves.
    static constexpr std::string_view kNames[3][3] = {
        {},
        {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"},
        {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"},
    };
    struct stat file {};
    const bool reached = !path.empty() && stat(path.c_str(), &file) == 0;
    // A terminal is a person's screen, not a map: what the run says still
    // belongs there, even where OUTPUT is that terminal too.
    const auto onto = [&](int descriptor) {
        if (gClosedAtStart[descriptor] || isatty(descriptor) == 1) {
            return false;
        }
        if (!reached) {
            return std::find(std::begin(kNames[descriptor]), std::end(kNames[descriptor]), path) !=
                   std::end(kNames[descriptor]);
        }
        struct stat stream {};
        return fstat(descriptor, &stream) == 0 && SameFile(stream, file);
    };
    return {onto(STDOUT_FILENO), onto(STDERR_FILENO)};
}

StandardStreams StandardStreamsOntoUnopened(const std::string& path) noexcept
{
    // A name is looked at here without opening it (stat).
    return StandardStreamsOnto(path);
}

StandardStreams StandardStreamsOnto(const InputFile& input) noexcept
{
    // A name is looked at here without opening it (stat), which also knows
    // the names that mean the streams themselves.
    return StandardStreamsOnto(input.Internals().path);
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
