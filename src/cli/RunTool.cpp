// SPDX-License-Identifier: MIT
#include "RunTool.hpp"

#include "Messages.hpp"
#include "failure/Failure.hpp"
#include "map/BlockEngine.hpp"
#include "map/BlockWorkers.hpp"
#include "map/Job.hpp"
#include "map/MapBuffer.hpp"
#include "map/Passes.hpp"
#include "notes/Terminal.hpp"
#include "output/OutputPolicy.hpp"
#include "platform/Platform.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace cellnudge {
namespace {

constexpr std::size_t kLeastWorkArguments = 4;

// The text at a position of the command line; past the last it is empty.
std::string_view Argument(std::span<char* const> args, std::size_t position)
{
    return position < args.size() ? std::string_view{args[position]} : std::string_view{};
}

std::string LowerCase(std::string_view text)
{
    std::string lower(text);
    for (char& character : lower) {
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    return lower;
}

std::string UsageText(std::string_view programName)
{
    std::string text = "USAGE: ";
    text += programName;
    text += " [OPTION] [INPUT] [OUTPUT] [PARAM1] [PARAM2]";
    text += kLineEnd;
    for (const std::string_view line : {
             "   -i: increase map cells by PARAM1",
             "   -m: increase PARAM1 cells by PARAM2",
             "   -iw: increase map cells by PARAM1 (map without header)",
             "   -mw: increase PARAM1 cells by PARAM2 (map without header)",
         }) {
        text += line;
        text += kLineEnd;
    }
    return text;
}

// Too few arguments for any work: help, the version, or the usage text as a
// complaint. Text that cannot be written is a failure, as for any output.
// The usage text names the parameters only by position; a person is told
// which is which.
int ShowHelp(std::string_view programName, std::string_view firstArgument, Terminal& terminal)
{
    const bool version = firstArgument == "--version";
    const std::string text =
        version ? LowerCase(programName) + " " CELLNUDGE_VERSION + std::string(kLineEnd) : UsageText(programName);
    if (!platform::WriteStandardOutput(text)) {
        return kExitFailure;
    }
    if (!version) {
        terminal.NoteParameterRoles();
    }
    return version || firstArgument == "-h" || firstArgument == "--help" ? kExitSuccess : kExitUsage;
}

// The notes speak to standard error and read the system's clock.
class SystemPort final : public TerminalPort {
public:
    void Write(std::string_view text) noexcept override { platform::WriteStandardError(text); }
    std::uint64_t NowMilliseconds() noexcept override { return platform::MonotonicMilliseconds(); }
};

// Whether a parameter text is the name of something that exists.
bool NamesExistingFile(std::string_view text)
{
    // The texts are whole arguments, so end where the argument does.
    return !text.empty() && platform::NameExists(text.data());
}

// What a person may want to hear of how the job was chosen: parameter texts
// that were not wholly numbers (an empty one is what a PARAM2 left out reads
// as, no surprise), an option that is none of the four, and the signs of a
// shell pattern that matched more files than meant (`-i *.map 250` run as
// `-i a.map b.map c.map 250`): an argument the option does not use, or a
// parameter text that names a file.
void NoteChoice(Terminal& terminal, const JobChoice& choice, std::span<char* const> args)
{
    const std::string_view option = Argument(args, 1);
    for (std::size_t index = 0; index < choice.readingCount; ++index) {
        const ParameterReading& reading = choice.readings[index];
        if (!reading.wellFormed && !reading.text.empty()) {
            terminal.NoteParameter(reading.name, reading.text, reading.value);
        }
        if (NamesExistingFile(reading.text)) {
            terminal.NoteNamesFile(reading.name, reading.text);
        }
    }
    if (!choice.optionKnown) {
        terminal.NoteUnknownOption(option);
        return;
    }
    constexpr std::size_t kParam2 = 5;
    if (choice.job.pass == Job::Pass::AddAll && args.size() > kParam2) {
        terminal.NoteUnused("PARAM2", Argument(args, kParam2), option);
        if (NamesExistingFile(Argument(args, kParam2))) {
            terminal.NoteNamesFile("PARAM2", Argument(args, kParam2));
        }
    }
    if (args.size() > kParam2 + 1) {
        terminal.NoteIgnored(args.size() - kParam2 - 1, Argument(args, kParam2 + 1));
    }
}

// What the run did to the cells, once it has done it: how many changed and
// wrapped, or why none did.
void NoteWhatChanged(Terminal& terminal, const Job& job, unsigned cellWidth, std::uint64_t length,
                     const CellCounts& counts)
{
    const std::uint32_t largest = LargestCell(cellWidth);
    if (job.pass == Job::Pass::None) {
        return;
    }
    if ((static_cast<std::uint32_t>(job.amount) & largest) == 0) {
        terminal.NoteAmountChangesNoCell(job.amount);
        return;
    }
    if (job.pass == Job::Pass::AddMatching && !CellCanHold(cellWidth, job.matchValue)) {
        terminal.NoteNoCellHolds(job.matchValue, largest);
        return;
    }
    if (job.cellCount == 0 || CellsHeld(job, cellWidth, length) == 0) {
        terminal.NoteNoCellVisited();
        return;
    }
    if (counts.changed == 0) {
        terminal.NoteNoCellHolds(job.matchValue, largest);
        return;
    }
    terminal.NoteCellsChanged(counts.changed, counts.wrapped, job.amount > 0, largest);
}

// A headered map whose header promises more cells than follow it is
// followed up to its last whole cell: a person may not have meant that.
void NoteMissingCells(Terminal& terminal, const Job& job, unsigned cellWidth, std::uint64_t length)
{
    if (job.pass == Job::Pass::None || job.cellCount == kToEndOfFile) {
        return;
    }
    const std::uint64_t held = CellsHeld(job, cellWidth, length);
    if (held < job.cellCount) {
        terminal.NoteMissingCells(job.cellCount, held);
    }
}

// Why a regular OUTPUT is written itself rather than replaced, for a person.
std::string_view WhyNotReplaced(DirectReason why)
{
    switch (why) {
    case DirectReason::CannotCarry:
        return "a new file could not keep its owner, group, permissions or attributes";
    case DirectReason::DirectoryTakesNoNewFile:
        return "its directory takes no new file";
    case DirectReason::DirectoryKeepsNames:
        return "its directory is append-only and makes no file without a name";
    case DirectReason::RenameRefused:
    case DirectReason::None:
        break;
    }
    return "its directory or a mount refuses a rename over it";
}

// OUTPUT as it is to be written: the plan, and the file opened for it
// (none where the plan leaves OUTPUT untouched).
struct OpenedOutput {
    OutputPlan plan;
    std::unique_ptr<platform::OutputFile> file;
};

// Opens the file that the plan names. INPUT written back in place is
// checked for a change by another process before the seam touches it (a
// reservation changes its times too).
std::unique_ptr<platform::OutputFile> OpenPlanned(platform::OutputTarget& target, const OutputPlan& plan,
                                                  const platform::InputFile& input, std::string_view owner,
                                                  std::optional<std::uint64_t> length)
{
    if (plan.mode == WriteMode::Refuse) {
        target.Refuse();
    }
    if (plan.inputCheck == InputCheck::BeforeFirstWrite) {
        input.EnsureUnchanged();
    }
    return std::make_unique<platform::OutputFile>(target, plan, owner, length);
}

// Opens OUTPUT in the way the policy plans for it, planning again where the
// system refuses a replacement in a way that another plan gets round.
OpenedOutput OpenOutput(platform::OutputTarget& target, const JobTraits& traits, const platform::InputFile& input,
                        std::string_view owner, std::optional<std::uint64_t> length)
{
    OpenedOutput opened{PlanOutput(target.Facts(), traits), nullptr};
    if (opened.plan.mode == WriteMode::Untouched) {
        return opened;
    }
    opened.file = OpenPlanned(target, opened.plan, input, owner, length);
    if (const std::optional<ReplaceRefusal> refusal = opened.file->Refusal()) {
        opened.file.reset();
        opened.plan = PlanWithout(target.Facts(), traits, *refusal);
        opened.file = OpenPlanned(target, opened.plan, input, owner, length);
    }
    return opened;
}

// Adjusts and writes the map block by block, keeping the progress line;
// where the system can copy a map that no cell of changes, it does. Gives
// OUTPUT's length.
std::uint64_t WriteMap(const Job& job, const OutputPlan& plan, MapBuffer& buffer, platform::InputFile& input,
                       platform::OutputFile& output, std::uint64_t dataUpTo, Terminal& terminal)
{
    if (plan.copyWhole) {
        if (const std::optional<std::uint64_t> copied = output.CopyWholeOf(input)) {
            return *copied;
        }
    }
    // Where only some blocks may change, the output starts as the input
    // wherever the system can make it so at no cost.
    std::uint64_t heldUpTo = 0;
    switch (plan.held) {
    case HeldBlocks::AllOfInput:
        heldUpTo = kToEndOfFile;
        break;
    case HeldBlocks::SharedWithInput:
        heldUpTo = output.ShareBlocksOf(input);
        break;
    case HeldBlocks::None:
        break;
    }
    // A replacement of a map whose length is known is written by workers
    // that each read, adjust and write blocks of their own; a pipe, a device,
    // a stream and a file written itself go in order on this thread.
    const char* const setting = platform::EnvironmentValue(kWorkersVariable);
    const WorkerCount count = WorkersFor(platform::ProcessorsAvailable(), setting);
    if (count.settingInvalid) {
        terminal.NoteInvalidWorkers(kWorkersVariable, setting, kMostWorkers, count.workers);
    }
    const std::optional<std::uint64_t> length = input.Length();
    WorkerOptions options;
    options.workers = length && plan.mode == WriteMode::Replace ? count.workers : 1;
    options.lengthHint = length.value_or(kToEndOfFile);
    return StreamCellsWithWorkers(job, buffer, input, output, {heldUpTo, dataUpTo}, options, platform::StartThread,
                                  [&terminal](std::uint64_t bytesDone) { terminal.Progress(bytesDone); });
}

// INPUT as the first block is read: every piece read tells the progress
// line, since a slow pipe may take long to fill the block.
struct ProgressOfFirstBlock {
    platform::InputFile& input;
    Terminal& terminal;
    std::uint64_t read = 0;

    std::size_t ReadSome(std::span<std::byte> bytes)
    {
        const std::size_t count = input.ReadSome(bytes);
        read += count;
        terminal.Progress(read);
        return count;
    }
    std::optional<platform::ByteRange> DataFrom(std::uint64_t offset) { return input.DataFrom(offset); }
    void SkipTo(std::uint64_t offset) { input.SkipTo(offset); }
};

// Standard output or standard error onto INPUT or OUTPUT takes nothing from
// the run, not even the failure line: its bytes are the map's.
void SilenceStreamsOntoTheMaps(const std::string& inputPath, const std::string& outputPath)
{
    for (const std::string* path : {&inputPath, &outputPath}) {
        platform::SilenceStandardStreams(platform::StandardStreamsOnto(*path));
    }
}

void AdjustMap(unsigned cellWidth, std::string_view programName, std::span<char* const> args, Terminal& terminal)
{
    const std::string inputPath(Argument(args, 2));
    const std::string outputPath(Argument(args, 3));
    SilenceStreamsOntoTheMaps(inputPath, outputPath);

    platform::InputFile input(inputPath);
    const std::optional<std::uint64_t> knownLength = input.Length();
    terminal.StartProgress(knownLength ? static_cast<std::int64_t>(*knownLength) : -1);
    MapBuffer buffer(cellWidth);
    ProgressOfFirstBlock first{input, terminal};
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, first);
    const JobChoice choice = ChooseJob(Argument(args, 1), Argument(args, 4), Argument(args, 5), buffer);
    NoteChoice(terminal, choice, args);
    // The cells are counted only for someone who is told.
    CellCounts counts;
    Job job = choice.job;
    job.counts = terminal.On() ? &counts : nullptr;
    // A map too short to hold one of the job's cells is copied too.
    const bool copy = ChangesNoCell(job, cellWidth) || FindsNoCell(job, cellWidth, knownLength);
    const JobTraits traits{copy, job.pass == Job::Pass::AddMatching, KeepsZerosFrom(job, cellWidth) == 0 || copy};

    // Looked at only once the input has been read from, so that an input
    // that cannot be read leaves no output behind.
    platform::OutputTarget target(outputPath, input);
    const OpenedOutput output = OpenOutput(target, traits, input, LowerCase(programName), knownLength);
    if (output.plan.why != DirectReason::None) {
        terminal.NoteDirectWrite(outputPath, WhyNotReplaced(output.plan.why));
    }
    std::uint64_t length = knownLength.value_or(0);
    if (output.plan.mode != WriteMode::Untouched) {
        length = WriteMap(job, output.plan, buffer, input, *output.file, dataUpTo, terminal);
        // A map that another process changed while it was read may be no map
        // it ever held: the run fails whole rather than commit that.
        if (output.plan.inputCheck == InputCheck::AfterLastRead) {
            input.EnsureUnchanged();
        }
        input.Close();
        output.file->Commit(length);
    }
    terminal.EndProgress();
    NoteMissingCells(terminal, job, cellWidth, length);
    NoteWhatChanged(terminal, job, cellWidth, length, counts);
}

// The terminal of the run, for a run that ends without unwinding.
Terminal* gTerminal = nullptr;

// Makes the progress line that the terminal draws cleared by any signal that
// ends the run, for as long as the terminal is there.
class ClearedOnSignal {
public:
    explicit ClearedOnSignal(Terminal& terminal) : on_(terminal.On())
    {
        gTerminal = &terminal;
        if (on_) {
            platform::SetLineToClearOnSignal(terminal.ClearBytes(), terminal.ClearLength());
        }
    }
    ~ClearedOnSignal()
    {
        if (on_) {
            platform::SetLineToClearOnSignal(nullptr, nullptr);
        }
        gTerminal = nullptr;
    }
    ClearedOnSignal(const ClearedOnSignal&) = delete;
    ClearedOnSignal& operator=(const ClearedOnSignal&) = delete;

private:
    bool on_;
};

// A failure that could not be raised (no memory even for the exception):
// the run ends as any failed run does, without unwinding.
[[noreturn]] void EndUnraisedFailure() noexcept
{
    platform::RemovePendingTemporary();
    if (gTerminal != nullptr) {
        gTerminal->EndProgress();
    }
    platform::WriteStandardOutput(kFailureLine);
    std::_Exit(kExitFailure);
}

// The fixed message first, a fixed text because the failure may be that no
// memory is left; what the terminal may add comes after it.
int Failed(Terminal& terminal)
{
    terminal.EndProgress();
    platform::WriteStandardOutput(kFailureLine);
    return kExitFailure;
}

}  // namespace

int RunTool(unsigned cellWidth, std::string_view programName, std::span<char* const> args)
{
    std::set_terminate(EndUnraisedFailure);
    try {
        platform::PrepareProcess();
    } catch (...) {
        platform::WriteStandardOutput(kFailureLine);
        return kExitFailure;
    }
    const bool notes = NotesWanted(platform::StandardErrorIsTerminal(), platform::EnvironmentValue(kNotesVariable));
    static SystemPort port;
    Terminal terminal(programName, notes ? &port : nullptr);
    if (args.size() < kLeastWorkArguments + 1) {
        return ShowHelp(programName, Argument(args, 1), terminal);
    }
    terminal.NameMaps(Argument(args, 2), Argument(args, 3));
    const ClearedOnSignal cleared(terminal);
    try {
        AdjustMap(cellWidth, programName, args, terminal);
        return kExitSuccess;
    } catch (const Failure& failure) {
        const int status = Failed(terminal);
        std::array<char, 256> buffer{};
        const std::string_view ownReason = ToolErrorText(failure.Code());
        terminal.NoteFailure(failure, ownReason.empty() ? platform::DescribeError(failure.Code(), buffer) : ownReason);
        return status;
    } catch (const std::bad_alloc&) {
        const int status = Failed(terminal);
        terminal.NoteFailure("cannot allocate memory");
        return status;
    } catch (...) {
        const int status = Failed(terminal);
        terminal.NoteFailure("the run failed");
        return status;
    }
}

}  // namespace cellnudge
