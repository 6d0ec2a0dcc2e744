// SPDX-License-Identifier: MIT
// The process: standard descriptors closed at the start, the file-size limit
// and standard output. The signals that end it are in Signals.cpp.

#include "Posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

bool NameExists(const char* path) noexcept
{
    struct stat facts {};
    return lstat(path, &facts) == 0;
}

}  // namespace cellnudge::platform
