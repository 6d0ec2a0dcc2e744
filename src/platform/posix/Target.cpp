// SPDX-License-Identifier: MIT
// What OUTPUT is: the file a write through its path reaches, its directory,
// and what this user may do with them.

#include "Extras.hpp"
#include "Posix.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace cellnudge::platform {
namespace {

// A sticky directory lets only the file's owner, the directory's owner or a
// process allowed to override ownership rename over a file in it.
bool StickyRefuses(const struct stat& directory, const struct stat& file)
{
    if ((directory.st_mode & S_ISVTX) == 0) {
        return false;
    }
    const uid_t user = geteuid();
    return file.st_uid != user && directory.st_uid != user && !extras::MayOverrideOwner();
}

// Whether name in directory is the root of a mount of its own (a file bound
// onto it): nothing can be renamed over it.
bool IsMountPoint(int directory, const std::string& name, const struct stat& directoryStatus, const struct stat& file)
{
    // Where the system does not say, a file of another device than its
    // directory's is a mount of its own.
    return extras::IsMountRoot(directory, name.c_str()).value_or(file.st_dev != directoryStatus.st_dev);
}

// Whether OUTPUT (at outputPlace: its file or directory) is INPUT. Through a
// file system that passes another's files through, the same file has
// another device number, but its inode number, length, times to the
// nanosecond and links stay the same: together, two distinct files share
// them only by chance.
bool SameFileReached(const struct stat& output, int outputPlace, const struct stat& input, int inputDescriptor)
{
    if (SameFile(output, input)) {
        return true;
    }
    return S_ISREG(output.st_mode) && S_ISREG(input.st_mode) && output.st_ino == input.st_ino &&
           output.st_size == input.st_size && output.st_nlink == input.st_nlink &&
           SameTime(ModifiedAt(output), ModifiedAt(input)) && SameTime(ChangedAt(output), ChangedAt(input)) &&
           (extras::PassesThrough(outputPlace, extras::View::AnyPassThrough) ||
            extras::PassesThrough(inputDescriptor, extras::View::AnyPassThrough));
}

// OUTPUT names one of the process's own descriptors: open at the start and
// still the caller's, or not.
void LookAtDescriptor(OutputFacts& facts, OutputTarget::State& state, int number, const InputFile::State& input,
                      const struct stat& inputStatus)
{
    // A number that was free when the run started may by now be one of the
    // tool's own files (the input, or the null device put in a standard
    // descriptor's place).
    const bool closed = number == input.descriptor || ClosedAtStart(number) || fcntl(number, F_GETFD) < 0;
    if (closed) {
        facts.kind = OutputFacts::Kind::ClosedDescriptor;
        state.refusal = EBADF;
        return;
    }
    facts.kind = OutputFacts::Kind::Descriptor;
    facts.isInput = SameFile(StatusOf(number, state.path), inputStatus);
    state.toolRefusal = MakeErrorCode(ToolError::DescriptorOnInput);
    state.fileHandle = number;
    state.ownsFile = false;
}

}  // namespace

OutputTarget::OutputTarget(const std::string& path, const InputFile& input) : state_(std::make_unique<State>())
{
    State& state = *state_;
    state.path = path;
    const struct stat& inputStatus = input.Internals().status;
    const Reached reached = FollowLinks(path);

    if (reached.descriptor) {
        LookAtDescriptor(facts_, state, *reached.descriptor, input.Internals(), inputStatus);
        return;
    }

    // The system must reach the same file through the path as the chain did;
    // where it refuses to follow (a link that fs.protected_symlinks guards,
    // dangling too: a shell's ">" would create its target), its reason is
    // the run's. A path whose last name is no link reaches what its lstat
    // said: the open below checks that it still does.
    if (reached.path != path) {
        struct stat direct {};
        const bool reachable = stat(path.c_str(), &direct) == 0;
        if (!reachable && (reached.exists || errno != ENOENT)) {
            Fail(Action::Open, path);
        }
        if (reachable != reached.exists) {
            state.refusal = EAGAIN;
            moved_ = true;
            return;
        }
        if (reached.exists && !SameFile(direct, reached.status)) {
            Fail(Action::Follow, path, ELOOP);
        }
    }
    if (reached.exists && !S_ISREG(reached.status.st_mode)) {
        facts_.kind = OutputFacts::Kind::Special;
        facts_.isInput = SameFile(reached.status, inputStatus);
        return;
    }

    state.directory = DirectoryOf(reached.path);
    state.name = BaseNameOf(reached.path);
    // An empty path, or one ending in a slash, names no file that could be made.
    if (state.name.empty()) {
        Fail(Action::Open, path, ENOENT);
    }
    // Opened as "DIR/." so that a link to the directory is followed as a
    // write through the path follows it, not as a last component
    // (fs.protected_symlinks guards only those in a shared directory).
    const std::string directoryItself = state.directory + "/.";
    state.directoryHandle = open(directoryItself.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.directoryFlushable = state.directoryHandle >= 0;
    // A directory that may be searched but not listed can still hold the new file.
    if (state.directoryHandle < 0 && errno == EACCES) {
        state.directoryHandle = extras::OpenSearchOnly(directoryItself.c_str());
    }
    if (state.directoryHandle < 0) {
        Fail(Action::Open, path);
    }
    const int directory = state.directoryHandle;
    // Only a refusal says the directory takes no new file; any other
    // failure to ask fails the run.
    const bool takesNewFile = faccessat(directory, ".", W_OK | X_OK, AT_EACCESS) == 0;
    if (!takesNewFile && errno != EACCES && errno != EPERM && errno != EROFS) {
        Fail(Action::Look, state.directory);
    }
    facts_.directoryTakesNewFile = takesNewFile;
    facts_.directoryAppendOnly = state.directoryFlushable && extras::DirectoryAppendOnly(directory);
    facts_.fileSystem = extras::FileSystemAt(directory, path);
    facts_.inputMayHaveHoles = HasFewerBlocksThanLength(input.Internals().status);

    if (!reached.exists) {
        facts_.kind = OutputFacts::Kind::Missing;
        facts_.renameAllowed = true;
        return;
    }

    facts_.kind = OutputFacts::Kind::Regular;
    facts_.isInput = SameFileReached(reached.status, directory, inputStatus, input.Internals().descriptor);
    // On overlayfs the open for writing copies a file of a lower layer up,
    // which moves the change time that INPUT's descriptor shows: INPUT is
    // checked just before it, and its times taken again just after.
    const bool mayCopyUp = facts_.isInput && extras::PassesThrough(directory, extras::View::Overlay);
    if (mayCopyUp) {
        input.EnsureUnchanged();
    }
    // The exact test of the right to write: open it for writing as a shell's
    // ">" would, without changing a byte. O_CREAT makes the kernel apply its
    // rules for files planted in shared directories (fs.protected_regular).
    state.fileHandle = openat(directory, state.name.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                              kNewFilePermissions);
    // The open's errno, before the look at INPUT below can change it.
    const int openError = errno;
    if (mayCopyUp && input.Internals().atOpen) {
        input.Internals().atOpen = StatusOf(input.Internals().descriptor, input.Internals().path);
    }
    if (state.fileHandle < 0) {
        if (openError != EACCES && openError != EPERM && openError != EROFS && openError != ETXTBSY) {
            Fail(Action::Open, path, openError);
        }
        state.refusal = openError;
        return;
    }
    const struct stat opened = StatusOf(state.fileHandle, path);
    if (!SameFile(opened, reached.status)) {
        // Another process put its own file in place meanwhile; or the old
        // file went away and the open made a new, empty one: OUTPUT is new,
        // and that file is removed again on failure.
        if (!S_ISREG(opened.st_mode) || opened.st_size != 0 || opened.st_uid != geteuid()) {
            close(state.fileHandle);
            state.fileHandle = -1;
            state.refusal = EAGAIN;
            moved_ = true;
            return;
        }
        state.madeByOpen = opened;
        close(state.fileHandle);
        state.fileHandle = -1;
        facts_.kind = OutputFacts::Kind::Missing;
        facts_.isInput = false;
        facts_.renameAllowed = true;
        return;
    }
    facts_.mayWrite = true;
    state.opened = opened;
    const struct stat directoryStatus = StatusOf(directory, state.directory);
    // A file on its directory's device is on its file system (no second
    // fstatfs); one bound onto the name from elsewhere is asked of itself.
    facts_.existingFileSystem =
        opened.st_dev == directoryStatus.st_dev ? facts_.fileSystem : extras::FileSystemAt(state.fileHandle, path);
    // ext4 and tmpfs share no blocks between files: only others are asked
    // (FIEMAP), and one that does not say counts as sharing.
    using FileSystem = OutputFacts::FileSystem;
    const bool sharesNone =
        facts_.existingFileSystem == FileSystem::Ext4 || facts_.existingFileSystem == FileSystem::Memory;
    facts_.existingSharesBlocks = !sharesNone && extras::SharesBlocks(state.fileHandle).value_or(true);
    facts_.renameAllowed = !StickyRefuses(directoryStatus, reached.status) &&
                           !IsMountPoint(directory, state.name, directoryStatus, reached.status);
}

OutputTarget::~OutputTarget() = default;

OutputTarget::State::~State()
{
    if (fileHandle >= 0 && ownsFile) {
        close(fileHandle);
    }
    // The empty file that the look made is no OUTPUT of the run's: unless the
    // run has put its map in its place, the name goes again.
    struct stat now {};
    if (madeByOpen && fstatat(directoryHandle, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(now, *madeByOpen)) {
        unlinkat(directoryHandle, name.c_str(), 0);
    }
    if (directoryHandle >= 0) {
        close(directoryHandle);
    }
}

void OutputTarget::Refuse() const
{
    if (state_->toolRefusal) {
        throw Failure(Action::Open, state_->path, state_->toolRefusal);
    }
    Fail(Action::Open, state_->path, state_->refusal != 0 ? state_->refusal : EACCES);
}

const std::string& OutputTarget::Path() const
{
    return state_->path;
}

void OutputTarget::KeepRefusal(const std::error_code& code)
{
    state_->refusal = code.value();
}

Handle TakeExistingFile(OutputTarget& target)
{
    OutputTarget::State& state = target.Internals();
    const int descriptor = state.fileHandle;
    state.fileHandle = -1;
    return Handle(descriptor, state.ownsFile);
}

Handle OpenNewOutput(const OutputTarget& target)
{
    const OutputTarget::State& state = target.Internals();
    const int descriptor = openat(state.directoryHandle, state.name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFilePermissions);
    if (descriptor < 0) {
        Fail(Action::Open, state.path);
    }
    return Handle(descriptor);
}

Handle OpenStream(OutputTarget& target)
{
    if (target.Facts().kind == OutputFacts::Kind::Descriptor) {
        return TakeExistingFile(target);
    }
    // O_CREAT, as a shell's ">" opens it: the kernel's rule for FIFOs
    // planted in shared directories (fs.protected_fifos) applies.
    const std::string& path = target.Path();
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, kNewFilePermissions);
    if (descriptor < 0) {
        Fail(Action::Open, path);
    }
    return Handle(descriptor);
}

void FlushDirectory(const OutputTarget& target)
{
    // A directory that could only be opened for looking up names cannot be
    // flushed, nor can some that say so with EINVAL.
    const OutputTarget::State& state = target.Internals();
    if (state.directoryFlushable && fsync(state.directoryHandle) != 0 && errno != EINVAL) {
        Fail(Action::Flush, state.directory);
    }
}

}  // namespace cellnudge::platform
