// SPDX-License-Identifier: MIT
// The platform seam on Linux.

#include "Platform.hpp"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

namespace cellnudge::platform {
namespace {

[[noreturn]] void Fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

[[noreturn]] void Fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Standard descriptors that were closed when the run started. They are opened
// on the null device at once, so that no file of the tool's takes their
// number, but nothing the caller set up is behind them.
bool gClosedAtStart[3] = {false, false, false};

// The name that the run's temporary file has in its directory, if it has one,
// kept where a signal handler can reach it. Both change only while the fatal
// signals are held, so the handler never sees half a name; the directory is
// an open descriptor, so a directory renamed meanwhile is still the right one.
// A run has one output, so one name is enough.
int gPendingDirectory = -1;
char gPendingName[NAME_MAX + 1];

// Every signal whose default action ends the process.
sigset_t FatalSignals()
{
    static constexpr int kFatal[] = {
        SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1,
        SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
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
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

void RemovePendingName()
{
    if (gPendingName[0] != '\0') {
        unlinkat(gPendingDirectory, gPendingName, 0);
        gPendingName[0] = '\0';
    }
}

void RemoveTemporaryAndEnd(int signalNumber)
{
    RemovePendingName();
    // End by the same signal, so that the caller sees how the run ended.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

// Holds the fatal signals back for as long as it lives.
class SignalsHeld {
public:
    SignalsHeld()
    {
        const sigset_t set = FatalSignals();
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

struct stat StatusOf(int descriptor, const std::string& what)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        Fail("fstat " + what);
    }
    return status;
}

// The number of the descriptor that link stands for, where it is an entry of
// the process's own descriptor directory (/dev/stdout and /dev/fd/N lead
// there too).
std::optional<int> OwnDescriptorLink(const std::string& link)
{
    const std::string name = BaseNameOf(link);
    constexpr std::size_t kLongestNumber = 9;
    if (name.empty() || name.size() > kLongestNumber ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    char directory[PATH_MAX];
    char own[PATH_MAX];
    char thread[PATH_MAX];
    if (realpath(DirectoryOf(link).c_str(), directory) == nullptr) {
        return std::nullopt;
    }
    const bool ownDirectory = realpath("/proc/self/fd", own) != nullptr && std::strcmp(directory, own) == 0;
    const bool threadDirectory =
        realpath("/proc/thread-self/fd", thread) != nullptr && std::strcmp(directory, thread) == 0;
    if (!ownDirectory && !threadDirectory) {
        return std::nullopt;
    }
    return std::stoi(name);
}

// Where a write through a path ends up: a file (existing or not) or one of
// the process's own descriptors.
struct Reached {
    std::string path;
    std::optional<int> descriptor;
    bool exists = false;
    struct stat status {};
};

// Follows path's chain of symbolic links to its end, which need not exist yet.
Reached FollowLinks(const std::string& path)
{
    constexpr int kMostLinks = 40;
    Reached reached;
    reached.path = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        if (lstat(reached.path.c_str(), &reached.status) != 0) {
            if (errno != ENOENT) {
                Fail("stat " + path);
            }
            return reached;
        }
        if (!S_ISLNK(reached.status.st_mode)) {
            reached.exists = true;
            return reached;
        }
        if ((reached.descriptor = OwnDescriptorLink(reached.path))) {
            return reached;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(reached.path.c_str(), link, sizeof link);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof link) {
            Fail(length < 0 ? errno : ENAMETOOLONG, "readlink " + reached.path);
        }
        const std::string text(link, static_cast<std::size_t>(length));
        reached.path = text.front() == '/' ? text : DirectoryOf(reached.path).append("/").append(text);
    }
    Fail(ELOOP, "follow " + path);
}

// Whether this process holds a capability, as the kernel counts it.
bool HoldsCapability(unsigned capability)
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return geteuid() == 0;
    }
    return (data[capability / 32].effective & (1U << (capability % 32))) != 0;
}

// A sticky directory lets only the file's owner, the directory's owner or a
// process allowed to override ownership rename over a file in it.
bool StickyRefuses(const struct stat& directory, const struct stat& file)
{
    const uid_t user = geteuid();
    return (directory.st_mode & S_ISVTX) != 0 && file.st_uid != user && directory.st_uid != user &&
           !HoldsCapability(CAP_FOWNER);
}

// Whether name in directory is the root of a mount of its own (a file bound
// onto it): nothing can be renamed over it.
bool IsMountPoint(int directory, const std::string& name, const struct stat& directoryStatus, const struct stat& file)
{
    struct statx facts {};
    if (statx(directory, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &facts) == 0 &&
        (facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    return file.st_dev != directoryStatus.st_dev;
}

void WriteAll(int descriptor, std::span<const std::byte> bytes, const std::string& path)
{
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write " + path);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void WriteAllAt(int descriptor, std::span<const std::byte> bytes, std::uint64_t offset, const std::string& path)
{
    while (!bytes.empty()) {
        const ssize_t written = pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write " + path);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
}

// Six characters that make a temporary name unlikely to be taken; the
// exclusive create or link makes sure it is not.
void FillRandomSuffix(char* suffix)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static std::uint64_t counter = 0;
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32);
    }
    bits += 0x9E3779B97F4A7C15ULL * ++counter;
    for (int place = 0; place < 6; ++place) {
        suffix[place] = kDigits[bits % (sizeof kDigits - 1)];
        bits /= sizeof kDigits - 1;
    }
    suffix[6] = '\0';
}

// Makes gPendingName a fresh temporary name: prefix and a random suffix.
// Called with the fatal signals held.
void ChoosePendingName(const std::string& prefix, int directory)
{
    std::memcpy(gPendingName, prefix.c_str(), prefix.size() + 1);
    FillRandomSuffix(gPendingName + prefix.size());
    gPendingDirectory = directory;
}

// Refusals that say a file system cannot make a file without a name.
bool RefusesNamelessFile(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// The set-id and sticky bits, which an ACL does not carry.
constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;

// The inode flags (chattr) that the owner of a file may set and that say how
// it is to be kept: not dumped, no access times, synchronous writes, secure
// deletion, undeletable, compressed or not, no copy on write. The immutable
// and append-only flags never reach here: such a file may not be written.
constexpr int kCarriedInodeFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                                   FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

// Gives fresh the inode flags of old. False where it cannot have them.
bool CarryInodeFlags(int old, int fresh)
{
    int flags = 0;
    // A file system without such flags has none to carry.
    if (ioctl(old, FS_IOC_GETFLAGS, &flags) != 0 || (flags & kCarriedInodeFlags) == 0) {
        return true;
    }
    int freshFlags = 0;
    if (ioctl(fresh, FS_IOC_GETFLAGS, &freshFlags) != 0) {
        return false;
    }
    const int wanted = freshFlags | (flags & kCarriedInodeFlags);
    return wanted == freshFlags || ioctl(fresh, FS_IOC_SETFLAGS, &wanted) == 0;
}

// Refusals that say the new file cannot carry what the old one has, as
// opposed to a run that cannot go on (no memory, an input/output error).
bool CannotCarry(int error)
{
    // ENOTSUP is EOPNOTSUPP on Linux.
    return error == EPERM || error == EACCES || error == EOPNOTSUPP || error == EINVAL || error == ENOSPC ||
           error == E2BIG || error == ERANGE;
}

// Refusals that say a file system will not share blocks between these two
// files: it cannot at all (ext4, tmpfs), they lie on two file systems, or
// one of them is not a regular file.
bool RefusesSharing(int error)
{
    return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS || error == EXDEV || error == EINVAL ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}

// Where the next data at or after offset starts, and where the hole after it
// starts; the read position moves. Nothing where the system does not tell.
std::optional<ByteRange> SeekData(int descriptor, std::uint64_t offset)
{
    const off_t begin = lseek(descriptor, static_cast<off_t>(offset), SEEK_DATA);
    if (begin < 0) {
        // Only a hole is left from offset to the end.
        if (errno == ENXIO) {
            const auto length = static_cast<std::uint64_t>(StatusOf(descriptor, "the input").st_size);
            const std::uint64_t end = std::max(length, offset);
            return ByteRange{end, end};
        }
        // A pipe, a device, or a system that does not tell.
        if (errno == ESPIPE || errno == EINVAL || errno == EOPNOTSUPP) {
            return std::nullopt;
        }
        Fail("lseek the input");
    }
    const off_t end = lseek(descriptor, begin, SEEK_HOLE);
    if (end < 0) {
        // The file has been cut short meanwhile.
        if (errno == ENXIO) {
            return ByteRange{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(begin)};
        }
        Fail("lseek the input");
    }
    return ByteRange{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)};
}

// Whether a regular file has fewer blocks than its length needs: only then
// can it have a hole. Asking where the holes are may take time in proportion
// to the file (a tmpfs looks at every page), which a file without one is
// spared.
bool MayHaveHoles(int descriptor)
{
    const struct stat status = StatusOf(descriptor, "the input");
    constexpr std::uint64_t kBlockUnit = 512;
    return S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_blocks) * kBlockUnit < static_cast<std::uint64_t>(status.st_size);
}

void MoveTo(int descriptor, std::uint64_t offset)
{
    if (lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        Fail("lseek the input");
    }
}

// Makes count bytes from offset a hole; false where the file system cannot.
bool PunchHole(int descriptor, std::uint64_t offset, std::uint64_t count, const std::string& what)
{
    while (fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(count)) != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            return false;
        }
        if (errno != EINTR) {
            Fail("make a hole in " + what);
        }
    }
    return true;
}

// Whether a file system writes every block in new room (btrfs; XFS for
// blocks shared with another file), even over a file's own blocks, so that
// reserving the old ones holds none of it.
bool CopiesOnWrite(const struct statfs& system)
{
    return system.f_type == BTRFS_SUPER_MAGIC || system.f_type == XFS_SUPER_MAGIC;
}

// Fails unless the file system has room for the file at descriptor to be
// length bytes long, beyond the blocks it holds already.
void EnsureRoom(int descriptor, const struct statfs& system, std::uint64_t length, const std::string& path)
{
    const struct stat status = StatusOf(descriptor, path);
    const std::uint64_t allocated = CopiesOnWrite(system) ? 0 : static_cast<std::uint64_t>(status.st_blocks) * 512;
    const std::uint64_t needed = length > allocated ? length - allocated : 0;
    // The blocks that the privileged may use are theirs to use; a file
    // system without extents also needs blocks that map the data.
    const std::uint64_t blocks = geteuid() == 0 ? system.f_bfree : system.f_bavail;
    const auto unit = static_cast<std::uint64_t>(system.f_frsize != 0 ? system.f_frsize : system.f_bsize);
    const std::uint64_t room = blocks * unit;
    constexpr std::uint64_t kMappingShare = 256;
    constexpr std::uint64_t kLeeway = std::uint64_t{64} << 10;
    if (needed > 0 && needed + needed / kMappingShare + kLeeway > room) {
        Fail(ENOSPC, "reserve " + path);
    }
}

// Zeros to write where a hole cannot be made.
constexpr std::size_t kZeroBytes = std::size_t{64} << 10;
const std::byte kZeros[kZeroBytes] = {};

// Flushes what was written to descriptor down to the disk. A pipe, a
// terminal or a device that cannot be flushed is no failure.
void Flush(int descriptor, bool mayBeUnflushable, const std::string& what)
{
    if (fdatasync(descriptor) == 0) {
        return;
    }
    const bool unflushable = errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP;
    if (!(mayBeUnflushable && unflushable)) {
        Fail("flush " + what);
    }
}

}  // namespace

void PrepareProcess()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
            gClosedAtStart[descriptor] = true;
            // The lowest free number: this one, since those below are open.
            if (open("/dev/null", O_RDWR) != descriptor) {
                Fail("open /dev/null");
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

bool WriteStandardOutput(std::string_view text) noexcept
{
    if (gClosedAtStart[STDOUT_FILENO]) {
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

void RemovePendingTemporary() noexcept
{
    const SignalsHeld held;
    RemovePendingName();
}

InputFile::InputFile(const std::string& path) : path_(path), handle_(-1)
{
    // A standard descriptor closed at the start now holds the null device:
    // read as INPUT, it would make an empty map of what is no map at all.
    // Only a run that started so needs to follow INPUT's links to tell.
    if (std::find(std::begin(gClosedAtStart), std::end(gClosedAtStart), true) != std::end(gClosedAtStart)) {
        const std::optional<int> descriptor = FollowLinks(path).descriptor;
        if (descriptor && *descriptor <= STDERR_FILENO && gClosedAtStart[*descriptor]) {
            Fail(EBADF, "open " + path);
        }
    }
    handle_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
            Fail("read " + path_);
        }
    }
}

std::optional<ByteRange> InputFile::DataFrom(std::uint64_t offset)
{
    const int descriptor = static_cast<int>(handle_);
    if (!MayHaveHoles(descriptor)) {
        return std::nullopt;
    }
    const off_t position = lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) {
        if (errno == ESPIPE) {
            return std::nullopt;
        }
        Fail("lseek the input");
    }
    const std::optional<ByteRange> data = SeekData(descriptor, offset);
    MoveTo(descriptor, static_cast<std::uint64_t>(position));
    return data;
}

void InputFile::SkipTo(std::uint64_t offset)
{
    MoveTo(static_cast<int>(handle_), offset);
}

std::optional<std::uint64_t> InputFile::Length() const
{
    const struct stat status = StatusOf(static_cast<int>(handle_), "the input");
    if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

OutputTarget::OutputTarget(const std::string& path, const InputFile& input) : path_(path)
{
    const struct stat inputStatus = StatusOf(static_cast<int>(input.handle_), "the input");
    const Reached reached = FollowLinks(path);

    if (reached.descriptor) {
        const int number = *reached.descriptor;
        // A number that was free when the run started may by now be one of
        // the tool's own files (the input, or the null device put in a
        // standard descriptor's place).
        const bool closed = number == input.handle_ || (number <= STDERR_FILENO && gClosedAtStart[number]) ||
                            fcntl(number, F_GETFD) < 0;
        if (closed) {
            facts_.kind = OutputFacts::Kind::ClosedDescriptor;
            refusal_ = EBADF;
            return;
        }
        facts_.kind = OutputFacts::Kind::Descriptor;
        facts_.isInput = SameFile(StatusOf(number, path), inputStatus);
        refusal_ = EINVAL;
        fileHandle_ = number;
        ownsFile_ = false;
        return;
    }

    // The system must reach the same file through the path as the chain did.
    struct stat direct {};
    if (reached.exists && (stat(path.c_str(), &direct) != 0 || !SameFile(direct, reached.status))) {
        Fail(ELOOP, "follow " + path);
    }
    if (reached.exists && !S_ISREG(reached.status.st_mode)) {
        facts_.kind = OutputFacts::Kind::Special;
        facts_.isInput = SameFile(reached.status, inputStatus);
        return;
    }

    directory_ = DirectoryOf(reached.path);
    name_ = BaseNameOf(reached.path);
    // An empty path, or one ending in a slash, names no file that could be made.
    if (name_.empty()) {
        Fail(ENOENT, "open " + path);
    }
    directoryHandle_ = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    directoryFlushable_ = directoryHandle_ >= 0;
    // A directory that may be searched but not listed can still hold the new file.
    if (directoryHandle_ < 0 && errno == EACCES) {
        directoryHandle_ = open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (directoryHandle_ < 0) {
        Fail("open " + path);
    }
    const int directory = static_cast<int>(directoryHandle_);
    facts_.directoryTakesNewFile = faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == 0;

    if (!reached.exists) {
        facts_.kind = OutputFacts::Kind::Missing;
        facts_.renameAllowed = true;
        return;
    }

    facts_.kind = OutputFacts::Kind::Regular;
    facts_.isInput = SameFile(reached.status, inputStatus);
    // The exact test of the right to write: open it for writing, as writing
    // it would, without changing a byte.
    fileHandle_ = openat(directory, name_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fileHandle_ < 0) {
        if (errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY) {
            Fail("open " + path);
        }
        refusal_ = errno;
        return;
    }
    if (!SameFile(StatusOf(static_cast<int>(fileHandle_), path), reached.status)) {
        Fail(EAGAIN, "open " + path);
    }
    facts_.mayWrite = true;
    const struct stat directoryStatus = StatusOf(directory, directory_);
    facts_.renameAllowed = !StickyRefuses(directoryStatus, reached.status) &&
                           !IsMountPoint(directory, name_, directoryStatus, reached.status);
}

OutputTarget::~OutputTarget()
{
    if (fileHandle_ >= 0 && ownsFile_) {
        close(static_cast<int>(fileHandle_));
    }
    if (directoryHandle_ >= 0) {
        close(static_cast<int>(directoryHandle_));
    }
}

void OutputTarget::Refuse() const
{
    Fail(refusal_ != 0 ? refusal_ : EACCES, "open " + path_);
}

OutputFile::OutputFile(OutputTarget& target, WriteMode mode, std::string_view owner,
                       std::optional<std::uint64_t> length, Holes holes)
    : target_(target), mode_(mode)
{
    const int directory = static_cast<int>(target.directoryHandle_);
    switch (mode) {
    case WriteMode::Replace: {
        const bool existing = target.facts_.kind == OutputFacts::Kind::Regular;
        // Room for the rest of the name within the usual 255-byte limit.
        constexpr std::size_t kLongestBaseName = 200;
        prefix_.assign(1, '.').append(target.name_, 0, kLongestBaseName).append(1, '.').append(owner).append(1, '-');
        // The replacement of a file is readable by nobody else until it has
        // the old file's permissions; a new file gets what creating it gives.
        const mode_t permissions = existing ? 0600 : 0666;
        const bool namingPossible = access("/proc/self/fd", X_OK) == 0;
        handle_ = namingPossible ? openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, permissions) : -1;
        nameless_ = handle_ >= 0;
        if (!nameless_ && namingPossible && !RefusesNamelessFile(errno)) {
            Fail("create " + target.path_);
        }
        if (!nameless_) {
            const SignalsHeld held;
            for (int attempt = 0; handle_ < 0 && attempt < 100; ++attempt) {
                ChoosePendingName(prefix_, directory);
                handle_ =
                    openat(directory, gPendingName, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, permissions);
                if (handle_ < 0 && errno != EEXIST) {
                    const int error = errno;
                    gPendingName[0] = '\0';
                    Fail(error, "create " + target.path_);
                }
            }
            if (handle_ < 0) {
                gPendingName[0] = '\0';
                Fail(EEXIST, "create " + target.path_);
            }
        }
        if (existing) {
            try {
                keepsEverything_ = CarryOver();
            } catch (...) {
                Discard();
                throw;
            }
            if (!keepsEverything_) {
                Discard();
            }
        }
        return;
    }
    case WriteMode::Direct:
    case WriteMode::InPlace:
        // The file itself, opened when it was looked at; it is not cut short
        // before the new map is whole.
        handle_ = target.fileHandle_;
        target.fileHandle_ = -1;
        holes_ = mode == WriteMode::InPlace ? holes : Holes::Filled;
        Reserve(length);
        return;
    case WriteMode::Stream:
        if (target.facts_.kind == OutputFacts::Kind::Descriptor) {
            handle_ = target.fileHandle_;
            ownsHandle_ = false;
            return;
        }
        handle_ = open(target.path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (handle_ < 0) {
            Fail("open " + target.path_);
        }
        return;
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        break;
    }
    Fail(EINVAL, "write " + target.path_);
}

OutputFile::~OutputFile()
{
    if (!committed_) {
        Discard();
    }
}

void OutputFile::Discard() noexcept
{
    if (handle_ >= 0 && ownsHandle_) {
        close(static_cast<int>(handle_));
    }
    handle_ = -1;
    if (mode_ == WriteMode::Replace) {
        // A nameless file goes with its last descriptor.
        RemovePendingTemporary();
    }
}

bool OutputFile::CarryOver()
{
    const int old = static_cast<int>(target_.fileHandle_);
    const int fresh = static_cast<int>(handle_);
    const struct stat was = StatusOf(old, target_.path_);
    const struct stat now = StatusOf(fresh, "the new file");
    // The owner first: a change of owner clears the set-id bits, which the
    // permissions then bring back.
    if ((now.st_uid != was.st_uid || now.st_gid != was.st_gid) && fchown(fresh, was.st_uid, was.st_gid) != 0) {
        if (errno == EPERM) {
            return false;
        }
        Fail("chown " + target_.path_);
    }
    const char* path = target_.path_.c_str();
    if (perm_copy_fd(path, old, path, fresh, nullptr) != 0 ||
        attr_copy_fd(path, old, path, fresh, nullptr, nullptr) != 0) {
        if (CannotCarry(errno)) {
            return false;
        }
        Fail("chmod " + target_.path_);
    }
    if (!CarryInodeFlags(old, fresh)) {
        return false;
    }
    // The set-id bits are put back at the end: a write clears them.
    specialBits_ = was.st_mode & kSpecialBits;
    return true;
}

void OutputFile::Reserve(std::optional<std::uint64_t> length)
{
    if (!length) {
        return;
    }
    // Both fail before a byte of OUTPUT changes: a file-size limit, which
    // would stop the writes part-way, and a disk without room for the map.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && *length > limit.rlim_cur) {
        Fail(EFBIG, "write " + target_.path_);
    }
    const int descriptor = static_cast<int>(handle_);
    struct statfs system {};
    const bool systemKnown = fstatfs(descriptor, &system) == 0;
    // A file written back over its own blocks needs room only for the holes
    // it fills, unless its file system copies on write; reserving them
    // would fill them all.
    if (holes_ == Holes::Kept) {
        if (systemKnown && CopiesOnWrite(system)) {
            EnsureRoom(descriptor, system, *length, target_.path_);
        }
        return;
    }
    if (!systemKnown) {
        Fail("reserve " + target_.path_);
    }
    // Asked first: some file systems that cannot reserve mark the file
    // changed all the same.
    EnsureRoom(descriptor, system, *length, target_.path_);
    while (*length > 0 && fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*length)) != 0) {
        if (errno == EINTR) {
            continue;
        }
        // A file system that cannot reserve space has said it has the room.
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            return;
        }
        Fail("reserve " + target_.path_);
    }
}

void OutputFile::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    if (mode_ == WriteMode::Stream) {
        WriteAll(static_cast<int>(handle_), bytes, target_.path_);
    } else {
        WriteAllAt(static_cast<int>(handle_), bytes, offset, target_.path_);
    }
}

void OutputFile::LeaveHole(std::uint64_t offset, std::uint64_t count)
{
    const int descriptor = static_cast<int>(handle_);
    switch (mode_) {
    case WriteMode::Replace:
    case WriteMode::InPlace:
        // A new file holds nothing there, a clone of the input and the input
        // itself hold the same hole.
        return;
    case WriteMode::Direct: {
        // Past the file's end as it stands a hole cannot be made yet, and
        // the room reserved there would become the file's at the end: it is
        // made once the file has its length.
        const auto end = static_cast<std::uint64_t>(StatusOf(descriptor, target_.path_).st_size);
        if (offset + count > end) {
            const std::uint64_t from = std::max(offset, end);
            holesPastEnd_.push_back({from, offset + count});
            count = from - offset;
        }
        // Another file's old bytes: a hole is made where they were, in
        // reserved room, or zeros are written where none can be made.
        if (count == 0 || PunchHole(descriptor, offset, count, target_.path_)) {
            return;
        }
        break;
    }
    case WriteMode::Stream:
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        break;
    }
    while (count > 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroBytes));
        Write(std::span{kZeros, size}, offset);
        offset += size;
        count -= size;
    }
}

std::uint64_t OutputFile::ShareBlocksOf(InputFile& input)
{
    if (mode_ == WriteMode::InPlace) {
        return UINT64_MAX;
    }
    const std::optional<std::uint64_t> length = input.Length();
    if (mode_ != WriteMode::Replace || !length) {
        return 0;
    }
    // Piece by piece, so that a refusal part-way still leaves the pieces
    // shared so far: those need no writing either. Each piece but the last
    // ends on a block boundary of any file system; the last runs to the
    // input's end.
    constexpr std::uint64_t kPieceBytes = std::uint64_t{16} << 20;
    std::uint64_t shared = 0;
    while (shared < *length) {
        const bool last = *length - shared <= kPieceBytes;
        file_clone_range range{};
        range.src_fd = input.handle_;
        range.src_offset = shared;
        range.src_length = last ? 0 : kPieceBytes;
        range.dest_offset = shared;
        if (ioctl(static_cast<int>(handle_), FICLONERANGE, &range) == 0) {
            shared = last ? *length : shared + kPieceBytes;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (RefusesSharing(errno)) {
            break;
        }
        Fail("share the blocks of the input");
    }
    return shared;
}

bool OutputFile::CopyRange(InputFile& input, ByteRange range)
{
    // From the input's own offsets, whatever has been read from it: a file
    // system that shares blocks between files then shares them all.
    constexpr std::uint64_t kMostPerCall = std::uint64_t{1} << 30;
    auto from = static_cast<loff_t>(range.begin);
    auto to = static_cast<loff_t>(range.begin);
    loff_t* const position = mode_ == WriteMode::Stream ? nullptr : &to;
    while (static_cast<std::uint64_t>(from) < range.end) {
        const std::size_t wanted = std::min(range.end - static_cast<std::uint64_t>(from), kMostPerCall);
        const ssize_t copied =
            copy_file_range(static_cast<int>(input.handle_), &from, static_cast<int>(handle_), position, wanted, 0);
        if (copied > 0) {
            continue;
        }
        // The input grew shorter meanwhile: the copy is what it holds.
        if (copied == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        // Refusals that say the two files cannot be copied so: a pipe or a
        // device, an output opened for appending, two file systems that will
        // not, a system without the call.
        const bool refused = errno == EINVAL || errno == ESPIPE || errno == EXDEV || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF;
        if (refused && static_cast<std::uint64_t>(from) == range.begin) {
            return false;
        }
        Fail("copy " + target_.path_);
    }
    return true;
}

std::optional<std::uint64_t> OutputFile::CopyWholeOf(InputFile& input)
{
    // Blocks written back into the input itself are never copied so; and a
    // file that tells no length (as in /proc) is read to find it.
    const std::optional<std::uint64_t> length = input.Length();
    if (mode_ == WriteMode::InPlace || !length || *length == 0) {
        return std::nullopt;
    }
    // A stream gets every byte, in order. The copy ends at the input's end,
    // so a file-size limit of exactly that length is never met.
    const int from = static_cast<int>(input.handle_);
    if (mode_ == WriteMode::Stream || !MayHaveHoles(from)) {
        return CopyRange(input, {0, *length}) ? length : std::nullopt;
    }
    // A file gets the data alone, so that a file system that does not share
    // blocks keeps the holes too. Where the system will not copy, the read
    // position is put back, for the caller to read on from there.
    const off_t position = lseek(from, 0, SEEK_CUR);
    if (position < 0) {
        Fail("lseek the input");
    }
    std::uint64_t offset = 0;
    bool copied = false;
    while (offset < *length) {
        const ByteRange data = SeekData(from, offset).value_or(ByteRange{offset, *length});
        const std::uint64_t begin = std::min(data.begin, *length);
        const std::uint64_t end = std::clamp(data.end, begin, *length);
        if (begin > offset) {
            LeaveHole(offset, begin - offset);
        }
        if (begin < end) {
            if (!CopyRange(input, {begin, end})) {
                // The same two files are refused the first time or never.
                if (copied) {
                    Fail(EXDEV, "copy " + target_.path_);
                }
                MoveTo(from, static_cast<std::uint64_t>(position));
                return std::nullopt;
            }
            copied = true;
        }
        // The input cut short meanwhile: the copy is what it holds.
        if (end <= offset) {
            break;
        }
        offset = end;
    }
    return offset;
}

void OutputFile::Commit(std::uint64_t length)
{
    const int descriptor = static_cast<int>(handle_);
    if (mode_ != WriteMode::Stream) {
        // An existing file written directly may have been longer.
        if (static_cast<std::uint64_t>(StatusOf(descriptor, target_.path_).st_size) != length &&
            ftruncate(descriptor, static_cast<off_t>(length)) != 0) {
            Fail("truncate " + target_.path_);
        }
    }
    // The file now reaches them: what was reserved there is let go. The bytes
    // read as zeros either way, so a hole that cannot be made is no failure.
    for (const ByteRange& hole : holesPastEnd_) {
        fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(hole.begin),
                  static_cast<off_t>(hole.end - hole.begin));
    }
    // An ACL carries no set-id or sticky bits, and writing clears the set-id
    // bits: they come back last, beside the bits the ACL set.
    if (mode_ == WriteMode::Replace && specialBits_ != 0) {
        const mode_t permissions = StatusOf(descriptor, "the new file").st_mode & 0777;
        if (fchmod(descriptor, permissions | specialBits_) != 0) {
            Fail("chmod " + target_.path_);
        }
    }
    // Once the run has said it succeeded, the map must outlive a power cut.
    Flush(descriptor, mode_ == WriteMode::Stream, target_.path_);

    if (mode_ == WriteMode::Replace) {
        const int directory = static_cast<int>(target_.directoryHandle_);
        {
            const SignalsHeld held;
            if (nameless_) {
                char self[32];
                std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
                int linked = -1;
                for (int attempt = 0; linked != 0 && attempt < 100; ++attempt) {
                    ChoosePendingName(prefix_, directory);
                    linked = linkat(AT_FDCWD, self, directory, gPendingName, AT_SYMLINK_FOLLOW);
                    if (linked != 0 && errno != EEXIST) {
                        break;
                    }
                }
                if (linked != 0) {
                    const int error = errno;
                    gPendingName[0] = '\0';
                    Fail(error, "create " + target_.path_);
                }
            }
            // Closed before the rename: a failed close (a network file system
            // reports a lost write so) must leave OUTPUT as it was.
            handle_ = -1;
            const bool closed = close(descriptor) == 0;
            if (!closed || renameat(directory, gPendingName, directory, target_.name_.c_str()) != 0) {
                const int error = errno;
                RemovePendingName();
                Fail(error, (closed ? "rename " : "close ") + target_.path_);
            }
            gPendingName[0] = '\0';
        }
        // The new name must reach the disk too. A directory that could only
        // be opened for looking up names cannot be flushed.
        if (target_.directoryFlushable_ && fsync(directory) != 0 && errno != EINVAL) {
            Fail("flush " + target_.directory_);
        }
    }

    committed_ = true;
    if (handle_ >= 0 && ownsHandle_) {
        handle_ = -1;
        if (close(descriptor) != 0) {
            Fail("close " + target_.path_);
        }
    }
}

// Standard error, the clock and the environment.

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
