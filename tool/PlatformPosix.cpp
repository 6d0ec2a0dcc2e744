// The platform seam on POSIX systems.

#include "Platform.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

namespace cellnudge::platform {
namespace {

[[noreturn]] void Fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// The temporary file that a run is writing, if any, kept where the signal
// handler can reach it. It changes only while the interrupting signals are
// held, so the handler never sees half a name. A run has one output, so one
// name is enough.
char gPendingTemporary[PATH_MAX];

constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RemoveTemporaryAndEnd(int signalNumber)
{
    if (gPendingTemporary[0] != '\0') {
        unlink(gPendingTemporary);
    }
    // End by the same signal, so that the caller sees how the run ended.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

sigset_t InterruptingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kInterruptingSignals) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

// Holds the interrupting signals back for as long as it lives.
class SignalsHeld {
public:
    SignalsHeld()
    {
        const sigset_t set = InterruptingSignals();
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

bool SameFile(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path that a write through path would reach: path itself, or the end of
// its chain of symbolic links, which need not exist yet. Nothing when the
// chain cannot be followed.
std::optional<std::string> FinalTarget(const std::string& path)
{
    constexpr int kMostLinks = 40;
    std::string current = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        struct stat status {};
        if (lstat(current.c_str(), &status) != 0) {
            return errno == ENOENT ? std::optional{current} : std::nullopt;
        }
        if (!S_ISLNK(status.st_mode)) {
            return current;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(current.c_str(), link, sizeof link);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof link) {
            return std::nullopt;
        }
        const std::string text(link, static_cast<std::size_t>(length));
        current = text.front() == '/' ? text : DirectoryOf(current).append("/").append(text);
    }
    return std::nullopt;
}

mode_t CurrentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void WriteAll(int descriptor, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void WriteAllAt(int descriptor, std::span<const std::byte> bytes, std::uint64_t offset)
{
    while (!bytes.empty()) {
        const ssize_t written = pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("pwrite");
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
}

// Makes a new, empty temporary file beside target, named after it and owner,
// and records its name for the signal handler. Gives its descriptor, or -1
// when no file can be made there.
int CreateTemporaryBeside(const std::string& target, std::string_view owner)
{
    // Room for the rest of the name within the usual 255-byte limit.
    constexpr std::size_t kLongestBaseName = 200;
    const std::string name = DirectoryOf(target) + "/." + BaseNameOf(target).substr(0, kLongestBaseName) + "." +
                             std::string(owner) + "-XXXXXX";
    if (name.size() >= sizeof gPendingTemporary) {
        return -1;
    }
    const SignalsHeld held;
    std::memcpy(gPendingTemporary, name.c_str(), name.size() + 1);
    const int descriptor = mkostemp(gPendingTemporary, O_CLOEXEC);
    if (descriptor < 0) {
        gPendingTemporary[0] = '\0';
    }
    return descriptor;
}

void RemovePendingTemporary()
{
    const SignalsHeld held;
    if (gPendingTemporary[0] != '\0') {
        unlink(gPendingTemporary);
        gPendingTemporary[0] = '\0';
    }
}

// Gives the new file what the old one had: owner and group where the system
// allows it, and the permission bits; a new output gets what a plain create
// would have given it.
void CopyMetadata(int descriptor, const struct stat* existing)
{
    if (existing == nullptr) {
        if (fchmod(descriptor, 0666 & ~CurrentUmask()) != 0) {
            Fail("fchmod");
        }
        return;
    }
    if (fchown(descriptor, existing->st_uid, existing->st_gid) != 0) {
        // Not every user may give a file away; keeping the group may still work.
        [[maybe_unused]] const int ignored = fchown(descriptor, static_cast<uid_t>(-1), existing->st_gid);
    }
    // After the owner: a change of owner clears the set-id bits.
    if (fchmod(descriptor, existing->st_mode & 07777) != 0) {
        Fail("fchmod");
    }
}

}  // namespace

void PrepareProcess()
{
    signal(SIGXFSZ, SIG_IGN);

    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndEnd;
    action.sa_mask = InterruptingSignals();
    for (const int signalNumber : kInterruptingSignals) {
        struct sigaction previous {};
        sigaction(signalNumber, nullptr, &previous);
        // A signal that the caller chose to ignore (nohup) stays ignored.
        if (previous.sa_handler != SIG_IGN) {
            sigaction(signalNumber, &action, nullptr);
        }
    }
}

void WriteStandardOutput(std::string_view text)
{
    try {
        WriteAll(STDOUT_FILENO, std::as_bytes(std::span{text}));
    } catch (const std::system_error&) {
        // Nothing is left to tell anyone when standard output itself fails.
    }
}

InputFile::InputFile(const std::string& path) : handle_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    if (handle_ < 0) {
        Fail("open " + path);
    }
}

InputFile::~InputFile()
{
    Close();
}

void InputFile::Close()
{
    if (handle_ >= 0) {
        // Nothing was written through it, so its close has nothing to report.
        close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

std::size_t InputFile::ReadSome(std::span<std::byte> bytes)
{
    for (;;) {
        const ssize_t count = read(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            Fail("read");
        }
    }
}

bool InputFile::IsSameFileAs(const std::string& path) const
{
    struct stat mine {};
    struct stat theirs {};
    // A failed look is no answer: taking it for "another file" would let a
    // truncating open reach the input.
    if (fstat(static_cast<int>(handle_), &mine) != 0) {
        Fail("fstat");
    }
    if (stat(path.c_str(), &theirs) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        Fail("stat " + path);
    }
    return SameFile(mine, theirs);
}

OutputFile::OutputFile(const std::string& path, const InputFile& input, std::string_view owner)
{
    struct stat existing {};
    const bool exists = stat(path.c_str(), &existing) == 0;
    // Not knowing what OUTPUT is must not lead to a truncating open of it:
    // it may be INPUT itself.
    if (!exists && errno != ENOENT) {
        Fail("stat " + path);
    }
    const bool missing = !exists;
    const bool regular = exists && S_ISREG(existing.st_mode);

    if (regular || missing) {
        const std::optional<std::string> target = FinalTarget(path);
        struct stat reached {};
        // The chain must end at the file that the system itself reaches.
        const bool followed =
            target && (missing || (stat(target->c_str(), &reached) == 0 && SameFile(reached, existing)));
        if (followed) {
            handle_ = CreateTemporaryBeside(*target, owner);
        }
        if (handle_ >= 0) {
            mode_ = Mode::Replace;
            target_ = *target;
            try {
                CopyMetadata(static_cast<int>(handle_), regular ? &existing : nullptr);
            } catch (...) {
                close(static_cast<int>(handle_));
                RemovePendingTemporary();
                throw;
            }
            return;
        }
    }

    // No temporary file: write the output itself. The input's own file is
    // rewritten block by block where it stands, never truncated before it is
    // read.
    mode_ = regular && input.IsSameFileAs(path) ? Mode::InPlace : Mode::Direct;
    const int flags = mode_ == Mode::InPlace ? O_WRONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    handle_ = open(path.c_str(), flags, 0666);
    if (handle_ < 0) {
        Fail("open " + path);
    }
    target_ = path;
}

OutputFile::~OutputFile()
{
    if (handle_ >= 0) {
        close(static_cast<int>(handle_));
    }
    if (mode_ == Mode::Replace && !committed_) {
        RemovePendingTemporary();
    }
}

void OutputFile::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    if (mode_ == Mode::InPlace) {
        WriteAllAt(static_cast<int>(handle_), bytes, offset);
    } else {
        WriteAll(static_cast<int>(handle_), bytes);
    }
}

bool OutputFile::CopyWholeOf(InputFile& input)
{
    // Blocks written at their offsets into the input itself are never copied so.
    if (mode_ == Mode::InPlace) {
        return false;
    }
    // One call copies at most about 2 GiB; more calls take the rest. The
    // input is copied from its own first byte, whatever has been read from it:
    // a file system that shares blocks between files then shares them all.
    constexpr std::size_t kMostPerCall = std::size_t{1} << 30;
    loff_t from = 0;
    for (;;) {
        const ssize_t copied = copy_file_range(static_cast<int>(input.handle_), &from, static_cast<int>(handle_),
                                               nullptr, kMostPerCall, 0);
        if (copied > 0) {
            continue;
        }
        // Nothing at the very start may also be a file that does not tell its
        // length (as in /proc): reading finds out.
        if (copied == 0) {
            return from > 0;
        }
        if (errno == EINTR) {
            continue;
        }
        // Refusals that say the two files cannot be copied so: a pipe or a
        // device, two file systems that will not, a system without the call.
        const bool refused =
            errno == EINVAL || errno == ESPIPE || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP;
        if (refused && from == 0) {
            return false;
        }
        Fail("copy_file_range");
    }
}

void OutputFile::Commit()
{
    const int descriptor = static_cast<int>(handle_);
    handle_ = -1;
    if (close(descriptor) != 0) {
        Fail("close " + target_);
    }
    if (mode_ != Mode::Replace) {
        committed_ = true;
        return;
    }
    const SignalsHeld held;
    if (rename(gPendingTemporary, target_.c_str()) != 0) {
        Fail("rename to " + target_);
    }
    gPendingTemporary[0] = '\0';
    committed_ = true;
}

}  // namespace cellnudge::platform

// ---------------------------------------------------------------------------
// Standard error, the clock and the environment.

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace cellnudge::platform {

bool StandardErrorIsTerminal() noexcept
{
    return isatty(STDERR_FILENO) == 1;
}

void WriteStandardError(std::string_view text) noexcept
{
    while (!text.empty()) {
        const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::uint64_t MonotonicMilliseconds() noexcept
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

const char* EnvironmentValue(const char* name) noexcept
{
    return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the tools run one thread.
}

std::int64_t RegularFileSize(const std::string& path) noexcept
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    return static_cast<std::int64_t>(status.st_size);
}

std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept
{
    // The untranslated text: the tools never set a locale, and this one
    // neither allocates nor depends on one.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    if (const char* text = strerrordesc_np(code.value())) {
        return text;
    }
#else
    if (const char* text = std::strerror(code.value())) {
        return text;
    }
#endif
    constexpr std::string_view kPrefix = "error ";
    if (buffer.size() < kPrefix.size() + 12) {
        return "unknown error";
    }
    std::copy(kPrefix.begin(), kPrefix.end(), buffer.begin());
    const auto end = std::to_chars(buffer.data() + kPrefix.size(), buffer.data() + buffer.size(), code.value()).ptr;
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

}  // namespace cellnudge::platform
