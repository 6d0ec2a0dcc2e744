// SPDX-License-Identifier: MIT
// The record of the pending file is a fixed buffer for its name, the target
// whose directory holds it and the file's own handle. It changes only with
// the handlers held, so a handler never sees half a name; the handler
// removes the name and closes the file (on Windows a file open elsewhere
// goes only with its last handle). The handlers are installed
// (CatchFatalSignals) only once a name outlives the step that made it, or
// OUTPUT itself is changed: a nameless file goes with the process, and a
// name made and renamed away with the signals blocked is never left.

#include "TemporaryFile.hpp"

#include "failure/Failure.hpp"
#include "output/TemporaryName.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

namespace cellnudge::writing::temporary {
namespace {

using platform::Outcome;

// A run has one output, so one pending file is enough.
const platform::OutputTarget* gPendingTarget = nullptr;
char gPendingName[kLongestTemporaryName];
bool gPendingOpen = false;
platform::NativeHandle gPendingFile{};

// OUTPUT written itself and changed, and its length before the run.
bool gGiveBack = false;
platform::NativeHandle gGiveBackFile{};
std::uint64_t gGiveBackLength = 0;

// How many fresh names are tried before a taken name counts as a failure.
constexpr int kAttempts = 100;

[[noreturn]] void Fail(Action action, const platform::OutputTarget& target, const std::error_code& code)
{
    throw Failure(action, target.Path(), code);
}

// Removes the pending name and closes the pending file; gives what the
// removal said. Called with the handlers held.
std::error_code RemovePending() noexcept
{
    std::error_code removed;
    if (gPendingName[0] != '\0' && gPendingTarget != nullptr) {
        removed = platform::RemoveName(*gPendingTarget, gPendingName);
    }
    gPendingName[0] = '\0';
    if (gPendingOpen) {
        gPendingOpen = false;
        platform::CloseQuietly(gPendingFile);
    }
    return removed;
}

// The same, for a handler that ends the process.
void RemovePendingHeld() noexcept
{
    static_cast<void>(RemovePending());
}

// The same on the run's own way out, which keeps a name that the system
// refuses to remove as left behind; a name gone already is none. Called
// with the handlers held.
void LetGoOfPending() noexcept
{
    const platform::OutputTarget* const target = gPendingTarget;
    char name[kLongestTemporaryName];
    std::copy(std::begin(gPendingName), std::end(gPendingName), name);
    const std::error_code removed = RemovePending();
    if (removed && removed != std::errc::no_such_file_or_directory && target != nullptr) {
        KeepLeftBehind(*target, name, removed);
    }
}

// What a handler that ends the process does first: the pending name goes,
// and OUTPUT written itself is cut back. Called with the handlers held.
void CleanUpHeld() noexcept
{
    RemovePendingHeld();
    if (gGiveBack) {
        gGiveBack = false;
        platform::GiveBack(platform::Handle(gGiveBackFile, false), gGiveBackLength);
    }
}

void Record(const platform::OutputTarget& target, const platform::Handle& file) noexcept
{
    platform::SetFatalCleanup(CleanUpHeld);
    gPendingTarget = &target;
    gPendingFile = file.Native();
    gPendingOpen = true;
}

// Closes the new file, which is then no longer the handler's to close.
// Called with the handlers held.
std::error_code CloseHeld(platform::Handle& file) noexcept
{
    if (gPendingOpen && file && file.Native() == gPendingFile) {
        gPendingOpen = false;
    }
    return platform::Close(file);
}

// Bits that make a temporary name unlikely to be taken; the exclusive
// create or link makes sure it is not.
std::uint64_t RandomBits() noexcept
{
    static std::uint64_t counter = 0;
    return platform::RandomSeed() + 0x9E3779B97F4A7C15ULL * ++counter;
}

// The one loop over fresh temporary names, made of stem and program: make
// is tried with each until it gives anything but a name taken; where kept
// is given, the name it took is copied there. Gives make's last result; a
// name too long fails for path. Called with the handlers held.
template <typename Make>
platform::Result TryFreshNames(std::string_view stem, std::string_view program, const std::string& path, Make make,
                               char* kept)
{
    platform::Result result = platform::Without(Outcome::NameTaken, {});
    for (int attempt = 0; attempt < kAttempts && result.outcome == Outcome::NameTaken; ++attempt) {
        char name[kLongestTemporaryName];
        if (FormatTemporaryName(name, stem, program, RandomBits()) == 0) {
            throw Failure(Action::Create, path, std::make_error_code(std::errc::filename_too_long));
        }
        result = make(static_cast<const char*>(name));
        if (result.outcome == Outcome::Done && kept != nullptr) {
            std::copy(std::begin(name), std::end(name), kept);
        }
    }
    return result;
}

// The same for a name in OUTPUT's directory, beside OUTPUT, which becomes
// the pending one.
template <typename Make>
platform::Result TryFreshNames(const platform::OutputTarget& target, std::string_view program, Make make)
{
    const std::string stem = platform::TemporaryStem(target, 3 + program.size() + kTemporarySuffixLength);
    return TryFreshNames(stem, program, target.Path(), make, gPendingName);
}

// Links a nameless file into the directory under a fresh temporary name,
// which becomes the pending one. Called with the handlers held.
void Name(const platform::Handle& file, const platform::OutputTarget& target, std::string_view program)
{
    const platform::Result linked =
        TryFreshNames(target, program, [&](const char* name) { return platform::LinkName(file, target, name); });
    if (linked.outcome != Outcome::Done) {
        Fail(Action::Create, target, linked.code);
    }
}

}  // namespace

NewFile::~NewFile()
{
    if (!pending_) {
        return;
    }
    // A nameless file goes with its last handle.
    const platform::HandlersHeld held;
    CloseHeld(file_);
    LetGoOfPending();
}

NewFile& NewFile::operator=(NewFile&& other) noexcept
{
    if (this != &other) {
        NewFile gone(std::move(*this));
        file_ = std::move(other.file_);
        nameless_ = other.nameless_;
        pending_ = other.pending_;
        other.nameless_ = false;
        other.pending_ = false;
    }
    return *this;
}

Created Create(const platform::OutputTarget& target, std::string_view program, platform::Purpose purpose,
               Placement placement)
{
    Created created;
    platform::Result nameless = platform::CreateNameless(target, purpose);
    if (nameless.outcome == Outcome::Done) {
        const platform::HandlersHeld held;
        Record(target, nameless.file);
        created.file = NewFile(std::move(nameless.file), true);
        return created;
    }
    if (nameless.outcome != Outcome::NotSupported) {
        Fail(Action::Create, target, nameless.code);
    }
    // A name made where none can be removed would stay for good.
    if (placement == Placement::LinkWhenWhole) {
        created.refusal = ReplaceRefusal::NoNamelessFile;
        created.code = nameless.code;
        return created;
    }
    // The name is made with the signals blocked and recorded before they
    // come through again, now with a handler that removes it.
    const platform::FatalSignalsBlocked blocked;
    platform::Result named =
        TryFreshNames(target, program, [&](const char* name) { return platform::CreateNamed(target, name, purpose); });
    if (named.outcome == Outcome::Done) {
        Record(target, named.file);
        platform::CatchFatalSignals();
        created.file = NewFile(std::move(named.file), false);
        return created;
    }
    if (named.outcome == Outcome::Refused) {
        // The system did not say ahead that the directory takes no new
        // file: another way of writing may get round it.
        created.refusal = ReplaceRefusal::DirectoryTakesNoNewFile;
        created.code = named.code;
        return created;
    }
    Fail(Action::Create, target, named.code);
}

platform::Result CreateScratch(std::string_view program)
{
    // The name, where the system needs one, is gone again before the
    // signals come through: none finds it there.
    const platform::FatalSignalsBlocked blocked;
    return TryFreshNames(
        "scratch", program, platform::ScratchDirectory(),
        [](const char* name) { return platform::CreateScratch(name); }, nullptr);
}

void GiveBackOnEnd(const platform::Handle& file, std::uint64_t length) noexcept
{
    platform::CatchFatalSignals();
    const platform::HandlersHeld held;
    platform::SetFatalCleanup(CleanUpHeld);
    gGiveBackFile = file.Native();
    gGiveBackLength = length;
    gGiveBack = true;
}

void KeepOnEnd() noexcept
{
    const platform::HandlersHeld held;
    gGiveBack = false;
}

// The file is closed whatever happens.
Placed PutInPlace(NewFile& file, const platform::OutputTarget& target, std::string_view program, Placement placement,
                  const std::function<void()>& inPlace)
{
    NewFile placed(std::move(file));
    // A nameless file gets its temporary name and is renamed over OUTPUT
    // with the signals blocked, caught or not: a signal meanwhile finds no
    // name left.
    const platform::FatalSignalsBlocked blocked;
    if (placement == Placement::LinkWhenWhole) {
        // The file gets OUTPUT's own name, and only now: until then it has
        // none to leave behind.
        const platform::Result linked = platform::LinkName(placed.file_, target, nullptr);
        const std::error_code closed = CloseHeld(placed.file_);
        placed.nameless_ = false;
        placed.pending_ = false;
        if (linked.outcome != Outcome::Done) {
            Fail(Action::Create, target, linked.code);
        }
        inPlace();
        if (closed) {
            Fail(Action::Close, target, closed);
        }
        return {};
    }
    if (placed.nameless_) {
        try {
            Name(placed.file_, target, program);
        } catch (...) {
            CloseHeld(placed.file_);
            placed.nameless_ = false;
            placed.pending_ = false;
            throw;
        }
        placed.nameless_ = false;
    }
    // Known before it is closed, so that the file opened again after a
    // refused rename is sure to be this one.
    const platform::FileId id = platform::IdOf(placed.file_, target.Path());
    platform::KeepAfterClose(placed.file_, target.Path());
    // Closed before the rename: a failed close (a network file system
    // reports a lost write so) must leave OUTPUT as it was, and Windows
    // renames no file that is open without delete sharing.
    const std::error_code closed = CloseHeld(placed.file_);
    if (closed) {
        LetGoOfPending();
        Fail(Action::Close, target, closed);
    }
    const platform::Result renamed = platform::RenameOverOutput(target, gPendingName);
    if (renamed.outcome == Outcome::Refused) {
        // The name stays while OUTPUT is written itself: a signal must remove it.
        platform::CatchFatalSignals();
        Placed refused{platform::OpenName(target, gPendingName), renamed.code};
        if (platform::IdOf(refused.refusedRename, target.Path()) != id) {
            Fail(Action::Open, target, MakeErrorCode(ToolError::NewFileReplaced));
        }
        file = std::move(placed);
        return refused;
    }
    if (renamed.outcome != Outcome::Done) {
        LetGoOfPending();
        Fail(Action::Rename, target, renamed.code);
    }
    gPendingName[0] = '\0';
    placed.pending_ = false;
    inPlace();
    return {};
}

}  // namespace cellnudge::writing::temporary
