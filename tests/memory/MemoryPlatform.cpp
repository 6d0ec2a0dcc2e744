// SPDX-License-Identifier: MIT
// The seam's primitives over the disk in memory of MemoryDisk.hpp: each
// records its step, fails where the disk's fault says, and acts on the
// bytes. Only what writing/ calls is here; the system's seam is not linked.

#include "MemoryDisk.hpp"

#include "failure/Failure.hpp"
#include "platform/Platform.hpp"

#include <algorithm>
#include <cstring>

namespace cellnudge {

namespace memory {
namespace {

struct OpenFile {
    std::shared_ptr<Node> node;
    bool locked = false;
    std::uint64_t position = 0;
};

Disk gDisk;
std::map<int, OpenFile> gOpen;
int gNextHandle = 3;
std::uint64_t gNextId = 1;
std::map<std::string, int> gCalls;
std::weak_ptr<Node> gOldOutput;
void (*gCleanup)() noexcept = nullptr;
// The handlers are installed (CatchFatalSignals); the signals are blocked
// (BlockFatalSignals, or a hold once the handlers are installed).
bool gCaught = false;
bool gHolding = false;
bool gBlocked = false;
bool gDeferred = false;
bool gPending = false;
bool gEnded = false;

std::shared_ptr<Node> MakeNode(Bytes bytes)
{
    auto node = std::make_shared<Node>();
    node->bytes = std::move(bytes);
    node->id = gNextId++;
    return node;
}

// The process ends as a fatal signal ends it: the handler's cleanup where
// one is installed, then nothing more happens to the disk that the test
// looks at.
void End() noexcept
{
    gEnded = true;
    if (gCaught && gCleanup != nullptr) {
        gCleanup();
    }
    gDisk.signalled = true;
    gDisk.ending = Ending{Names()};
}

// Counts a call of step; true where the fault makes this call fail. A
// signal due here ends the process, or waits where signals are deferred.
bool Counted(const char* step) noexcept
{
    if (gEnded) {
        return false;
    }
    gDisk.steps.emplace_back(step);
    const int nth = ++gCalls[step];
    const Fault& fault = gDisk.fault;
    if (fault.kind == Fault::Kind::None || fault.step != step || fault.nth != nth) {
        return false;
    }
    if (fault.kind == Fault::Kind::Signal) {
        if (gDeferred || gBlocked) {
            gPending = true;
        } else {
            End();
        }
        return false;
    }
    return true;
}

// The same for a step that may raise: after the end nothing goes on.
bool Step(const char* step)
{
    if (gEnded) {
        throw Killed{};
    }
    const bool fails = Counted(step);
    if (gEnded) {
        throw Killed{};
    }
    return fails;
}

void Raise(Action action, const std::string& path)
{
    throw Failure(action, path, std::make_error_code(gDisk.fault.code));
}

int Open(std::shared_ptr<Node> node)
{
    const int handle = gNextHandle++;
    gOpen[handle] = OpenFile{std::move(node), false, 0};
    return handle;
}

OpenFile& Opened(const platform::Handle& file)
{
    return gOpen.at(file.Native());
}

// A change of OUTPUT's old file: where it is counted as unguarded.
void Changed(const OpenFile& file)
{
    file.node->dirty = true;
    if (file.node == gOldOutput.lock()) {
        ++gDisk.outputChanges;
        gDisk.outputChangesUndeferred += gDeferred ? 0 : 1;
        gDisk.outputChangesUnlocked += file.locked ? 0 : 1;
    }
}

void Named(const std::string& name, std::shared_ptr<Node> node)
{
    if (name == kOutput && node->dirty) {
        gDisk.namedUnflushed = true;
    }
    gDisk.names[name] = std::move(node);
    gDisk.directoryDirty = true;
}

platform::Result Made(std::shared_ptr<Node> node)
{
    platform::Result made;
    made.file = platform::Handle(Open(std::move(node)));
    return made;
}

}  // namespace

Disk& Fresh(const Bytes& input, const std::optional<Bytes>& old)
{
    gDisk = Disk{};
    gOpen.clear();
    gCalls.clear();
    gCleanup = nullptr;
    gCaught = false;
    gHolding = false;
    gBlocked = false;
    gDeferred = false;
    gPending = false;
    gEnded = false;
    gDisk.names[kInput] = MakeNode(input);
    if (old) {
        gDisk.names[kOutput] = MakeNode(*old);
        gOldOutput = gDisk.names[kOutput];
    } else {
        gOldOutput.reset();
    }
    return gDisk;
}

Disk& TheDisk()
{
    return gDisk;
}

void Watch(const std::string& name)
{
    gOldOutput = gDisk.names.at(name);
}

std::map<std::string, Bytes> Names()
{
    std::map<std::string, Bytes> names;
    for (const auto& [name, node] : gDisk.names) {
        names[name] = node->bytes;
    }
    return names;
}

std::size_t OpenFiles()
{
    return gOpen.size();
}

}  // namespace memory

using memory::gDisk;
using memory::Opened;
using memory::Step;

namespace platform {

std::error_code CloseNative(NativeHandle native) noexcept
{
    memory::gOpen.erase(native);
    return memory::Counted("Close") ? std::make_error_code(gDisk.fault.code) : std::error_code{};
}

struct InputFile::State {
    std::shared_ptr<memory::Node> node;
    std::string path;
    std::uint64_t position = 0;
};

InputFile::InputFile(const std::string& path) : state_(std::make_unique<State>())
{
    state_->node = gDisk.names.at(path);
    state_->path = path;
}

InputFile::InputFile(Handle written, const std::string& path) : state_(std::make_unique<State>())
{
    state_->node = Opened(written).node;
    state_->path = path;
}

InputFile::~InputFile() = default;

std::size_t InputFile::ReadAt(std::span<std::byte> bytes, std::uint64_t offset)
{
    if (Step("ReadAt")) {
        memory::Raise(Action::Read, state_->path);
    }
    const memory::Bytes& held = state_->node->bytes;
    const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, held.size()));
    const std::size_t count = std::min(bytes.size(), held.size() - from);
    std::copy_n(held.begin() + static_cast<std::ptrdiff_t>(from), count, bytes.begin());
    return count;
}

std::size_t InputFile::ReadSome(std::span<std::byte> bytes)
{
    const std::size_t count = ReadAt(bytes, state_->position);
    state_->position += count;
    return count;
}

std::optional<std::uint64_t> InputFile::Length() const
{
    return state_->node->bytes.size();
}

std::optional<ByteRange> InputFile::DataFrom(std::uint64_t /*offset*/)
{
    return std::nullopt;
}

void InputFile::SkipTo(std::uint64_t offset)
{
    state_->position = offset;
}

void InputFile::EnsureUnchanged() const
{
    if (Step("EnsureUnchanged") || gDisk.inputChanges) {
        throw Failure(Action::Read, state_->path, MakeErrorCode(ToolError::ChangedWhileRead));
    }
}

void InputFile::Close()
{
    static_cast<void>(Step("CloseInput"));
}

struct OutputTarget::State {
    std::string path;
    std::error_code refusal;
};

OutputTarget::OutputTarget(const std::string& path, const InputFile& input) : state_(std::make_unique<State>())
{
    state_->path = path;
    const auto found = gDisk.names.find(path);
    const bool exists = found != gDisk.names.end();
    facts_.kind = gDisk.outputIsStream ? OutputFacts::Kind::Special
                  : exists             ? OutputFacts::Kind::Regular
                                       : OutputFacts::Kind::Missing;
    facts_.isInput = exists && found->second == input.Internals().node;
    facts_.mayWrite = true;
    facts_.directoryTakesNewFile = gDisk.directoryTakesNewFile;
    facts_.renameAllowed = gDisk.directoryTakesNewFile;
}

OutputTarget::~OutputTarget() = default;

const std::string& OutputTarget::Path() const
{
    return state_->path;
}

void OutputTarget::Refuse() const
{
    throw Failure(Action::Open, state_->path, state_->refusal);
}

void OutputTarget::KeepRefusal(const std::error_code& code)
{
    state_->refusal = code;
}

Handle TakeExistingFile(OutputTarget& target)
{
    if (Step("TakeExistingFile")) {
        memory::Raise(Action::Open, target.Path());
    }
    return Handle(memory::Open(gDisk.names.at(target.Path())));
}

Handle OpenNewOutput(const OutputTarget& target)
{
    if (Step("OpenNewOutput") || gDisk.names.count(target.Path()) != 0) {
        memory::Raise(Action::Create, target.Path());
    }
    auto node = memory::MakeNode({});
    memory::Named(target.Path(), node);
    return Handle(memory::Open(node));
}

Handle OpenStream(OutputTarget& target)
{
    if (Step("OpenStream")) {
        memory::Raise(Action::Open, target.Path());
    }
    return Handle(memory::Open(gDisk.names.at(target.Path())));
}

std::string TemporaryStem(const OutputTarget& target, std::size_t /*rest*/)
{
    return target.Path();
}

Result CreateNameless(const OutputTarget& /*target*/, Purpose /*purpose*/)
{
    if (Step("CreateNameless")) {
        return Without(gDisk.fault.outcome, std::make_error_code(gDisk.fault.code));
    }
    if (!gDisk.namelessFiles) {
        return Without(Outcome::NotSupported, std::make_error_code(std::errc::not_supported));
    }
    if (!gDisk.directoryTakesNewFile) {
        return Without(Outcome::Refused, std::make_error_code(std::errc::permission_denied));
    }
    return memory::Made(memory::MakeNode({}));
}

std::string ScratchDirectory()
{
    return memory::kScratch;
}

Result CreateScratch(const char* /*name*/)
{
    if (Step("CreateScratch")) {
        return Without(gDisk.fault.outcome, std::make_error_code(gDisk.fault.code));
    }
    if (!gDisk.scratchTakesFiles) {
        return Without(Outcome::Refused, std::make_error_code(std::errc::permission_denied));
    }
    auto node = memory::MakeNode({});
    node->scratch = true;
    return memory::Made(node);
}

Result CreateNamed(const OutputTarget& /*target*/, const char* name, Purpose /*purpose*/)
{
    if (Step("CreateNamed")) {
        return Without(gDisk.fault.outcome, std::make_error_code(gDisk.fault.code));
    }
    if (!gDisk.directoryTakesNewFile) {
        return Without(Outcome::Refused, std::make_error_code(std::errc::permission_denied));
    }
    if (gDisk.names.count(name) != 0) {
        return Without(Outcome::NameTaken, std::make_error_code(std::errc::file_exists));
    }
    auto node = memory::MakeNode({});
    memory::Named(name, node);
    return memory::Made(node);
}

Result LinkName(const Handle& file, const OutputTarget& target, const char* name)
{
    const std::string named = name != nullptr ? name : target.Path();
    if (Step("LinkName")) {
        return Without(gDisk.fault.outcome, std::make_error_code(gDisk.fault.code));
    }
    if (gDisk.names.count(named) != 0) {
        return Without(name != nullptr ? Outcome::NameTaken : Outcome::Failed,
                       std::make_error_code(std::errc::file_exists));
    }
    memory::Named(named, Opened(file).node);
    return {};
}

Result RenameOverOutput(const OutputTarget& target, const char* name)
{
    if (Step("RenameOverOutput")) {
        return Without(gDisk.fault.outcome, std::make_error_code(gDisk.fault.code));
    }
    if (gDisk.renameRefused) {
        return Without(Outcome::Refused, std::make_error_code(std::errc::operation_not_permitted));
    }
    auto node = gDisk.names.at(name);
    gDisk.names.erase(name);
    memory::Named(target.Path(), node);
    return {};
}

std::error_code RemoveName(const OutputTarget& /*target*/, const char* name) noexcept
{
    if (memory::Counted("RemoveName")) {
        return std::make_error_code(gDisk.fault.code);
    }
    gDisk.names.erase(name);
    gDisk.directoryDirty = true;
    return {};
}

Handle OpenName(const OutputTarget& /*target*/, const char* name)
{
    if (Step("OpenName")) {
        memory::Raise(Action::Open, name);
    }
    return Handle(memory::Open(gDisk.names.at(name)));
}

FileId IdOf(const Handle& file, const std::string& /*path*/)
{
    return {1, Opened(file).node->id};
}

std::error_code RemoveMadeOutput(const OutputTarget& target, const Handle& file,
                                 const std::optional<FileId>& made) noexcept
{
    if (memory::Counted("RemoveMadeOutput")) {
        return std::make_error_code(gDisk.fault.code);
    }
    const auto found = gDisk.names.find(target.Path());
    if (found == gDisk.names.end()) {
        return {};
    }
    const auto open = file ? memory::gOpen.find(file.Native()) : memory::gOpen.end();
    const bool same =
        open != memory::gOpen.end() ? open->second.node == found->second : made && made->file == found->second->id;
    if (same) {
        gDisk.names.erase(found);
    }
    return {};
}

std::size_t PathOfName(const OutputTarget& /*target*/, const char* name, std::span<char> path) noexcept
{
    const std::size_t length = std::strlen(name);
    if (length >= path.size()) {
        return 0;
    }
    std::copy_n(name, length, path.begin());
    return length;
}

void FlushDirectory(const OutputTarget& target)
{
    if (Step("FlushDirectory")) {
        memory::Raise(Action::Flush, target.Path());
    }
    gDisk.directoryDirty = false;
}

void KeepAfterClose(const Handle& /*file*/, const std::string& path)
{
    if (Step("KeepAfterClose")) {
        memory::Raise(Action::Close, path);
    }
}

bool CarryOver(OutputTarget& target, const Handle& /*fresh*/)
{
    if (Step("CarryOver")) {
        memory::Raise(Action::SetOwner, target.Path());
    }
    return gDisk.carries;
}

void RestoreCarried(const OutputTarget& target, const Handle& /*fresh*/)
{
    if (Step("RestoreCarried")) {
        memory::Raise(Action::SetPermissions, target.Path());
    }
}

void WriteAt(const Handle& file, std::span<const std::byte> bytes, std::uint64_t offset, const std::string& path)
{
    if (Step("WriteAt")) {
        memory::Raise(Action::Write, path);
    }
    memory::OpenFile& open = Opened(file);
    memory::Bytes& held = open.node->bytes;
    const auto at = static_cast<std::size_t>(offset);
    held.resize(std::max(held.size(), at + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), held.begin() + static_cast<std::ptrdiff_t>(at));
    memory::Changed(open);
}

void LockWhole(const Handle& file, const std::string& path)
{
    if (Step("LockWhole")) {
        memory::Raise(Action::Lock, path);
    }
    Opened(file).locked = true;
}

void WriteInOrder(const Handle& file, std::span<const std::byte> bytes, const std::string& path)
{
    memory::OpenFile& open = Opened(file);
    WriteAt(file, bytes, open.position, path);
    open.position += bytes.size();
}

std::uint64_t LengthOf(const Handle& file, const std::string& path)
{
    if (Step("LengthOf")) {
        memory::Raise(Action::Look, path);
    }
    return Opened(file).node->bytes.size();
}

void SetLength(const Handle& file, std::uint64_t length, const std::string& path)
{
    if (Step("SetLength")) {
        memory::Raise(Action::Truncate, path);
    }
    memory::OpenFile& open = Opened(file);
    if (open.node->bytes.size() != length) {
        open.node->bytes.resize(static_cast<std::size_t>(length));
        memory::Changed(open);
    }
}

void GiveBack(const Handle& file, std::uint64_t length) noexcept
{
    static_cast<void>(memory::Counted("GiveBack"));
    const auto found = memory::gOpen.find(file.Native());
    if (found != memory::gOpen.end()) {
        found->second.node->bytes.resize(static_cast<std::size_t>(length));
    }
}

Result PunchHole(const Handle& file, std::uint64_t offset, std::uint64_t count) noexcept
{
    if (memory::Counted("PunchHole")) {
        return Without(gDisk.fault.outcome, std::make_error_code(gDisk.fault.code));
    }
    const auto found = memory::gOpen.find(file.Native());
    if (found == memory::gOpen.end()) {
        return Without(Outcome::Failed, std::make_error_code(std::errc::bad_file_descriptor));
    }
    memory::Bytes& held = found->second.node->bytes;
    const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, held.size()));
    const auto to = static_cast<std::size_t>(std::min<std::uint64_t>(offset + count, held.size()));
    std::fill(held.begin() + static_cast<std::ptrdiff_t>(from), held.begin() + static_cast<std::ptrdiff_t>(to),
              std::byte{0});
    return {};
}

namespace {

std::uint64_t FreeOn(const memory::Node& node)
{
    return node.scratch ? gDisk.scratchFreeBytes : gDisk.freeBytes;
}

}  // namespace

void CheckRoom(const Handle& file, const OutputTarget& target, RoomCheck room, std::optional<std::uint64_t> length)
{
    if (Step("CheckRoom")) {
        memory::Raise(Action::Reserve, target.Path());
    }
    if (room != RoomCheck::None && length && RoomNeededFor(*length) > FreeOn(*Opened(file).node)) {
        throw Failure(Action::Reserve, target.Path(), std::make_error_code(std::errc::no_space_on_device));
    }
}

void Reserve(const Handle& file, const OutputTarget& target, Reservation /*reservation*/, RoomCheck room,
             std::optional<std::uint64_t> length)
{
    if (Step("Reserve")) {
        memory::Raise(Action::Reserve, target.Path());
    }
    if (room != RoomCheck::None && length && RoomNeededFor(*length) > FreeOn(*Opened(file).node)) {
        throw Failure(Action::Reserve, target.Path(), std::make_error_code(std::errc::no_space_on_device));
    }
}

std::uint64_t FreeForEveryone(const Handle& file, const std::string& path)
{
    if (Step("FreeForEveryone")) {
        memory::Raise(Action::Look, path);
    }
    return FreeOn(*Opened(file).node);
}

std::uint64_t RoomToGrow(const Handle& file, RoomCheck room, std::uint64_t length, const std::string& /*path*/)
{
    const std::uint64_t held = Opened(file).node->bytes.size();
    return room == RoomCheck::None || length <= held ? 0 : length - held;
}

OutputFacts::FileSystem FileSystemOfFile(const Handle& /*file*/) noexcept
{
    return OutputFacts::FileSystem::Other;
}

bool OnOneFileSystem(const Handle& first, const Handle& second) noexcept
{
    const auto one = memory::gOpen.find(first.Native());
    const auto other = memory::gOpen.find(second.Native());
    return one == memory::gOpen.end() || other == memory::gOpen.end() ||
           one->second.node->scratch == other->second.node->scratch;
}

void StartWriting(const Handle& /*file*/, const ByteRange& /*range*/, const std::string& path)
{
    if (Step("StartWriting")) {
        memory::Raise(Action::Flush, path);
    }
}

void Flush(const Handle& file, FlushRule /*rule*/, const std::string& path)
{
    if (Step("Flush")) {
        memory::Raise(Action::Flush, path);
    }
    Opened(file).node->dirty = false;
}

std::uint64_t ShareBlocks(const Handle& /*file*/, InputFile& /*input*/)
{
    static_cast<void>(Step("ShareBlocks"));
    return 0;
}

std::optional<std::uint64_t> CopyRange(InputFile& /*input*/, const Handle& /*file*/, bool /*stream*/,
                                       ByteRange /*range*/, const std::string& /*path*/)
{
    static_cast<void>(Step("CopyRange"));
    return std::nullopt;
}

std::uint64_t RandomSeed() noexcept
{
    return 0x1234;
}

// Within a hold, the handlers installed are held from then on.
void CatchFatalSignals() noexcept
{
    memory::gCaught = true;
    memory::gBlocked = memory::gBlocked || memory::gHolding;
}

void HoldHandlers() noexcept
{
    memory::gHolding = true;
    memory::gBlocked = memory::gCaught;
}

void ReleaseHandlers() noexcept
{
    memory::gHolding = false;
    UnblockFatalSignals();
}

void BlockFatalSignals() noexcept
{
    memory::gBlocked = true;
}

// A signal that came while blocked acts now, unless it waits for a
// deferral's end.
void UnblockFatalSignals() noexcept
{
    memory::gBlocked = false;
    if (memory::gPending && !memory::gDeferred) {
        memory::gPending = false;
        memory::End();
    }
}

void DeferFatalSignals() noexcept
{
    CatchFatalSignals();
    memory::gDeferred = true;
}

void ActOnDeferredSignals() noexcept
{
    memory::gDeferred = false;
    if (memory::gPending && !memory::gBlocked) {
        memory::gPending = false;
        memory::End();
    }
}

void SetFatalCleanup(void (*cleanup)() noexcept) noexcept
{
    memory::gCleanup = cleanup;
}

}  // namespace platform
}  // namespace cellnudge
