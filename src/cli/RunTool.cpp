// SPDX-License-Identifier: MIT
#include "RunTool.hpp"

#include "Messages.hpp"
#include "failure/Failure.hpp"
#include "map/BlockEngine.hpp"
#include "map/Job.hpp"
#include "map/MapBuffer.hpp"
#include "map/ReadAhead.hpp"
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
int ShowHelp(std::string_view programName, std::string_view firstArgument)
{
    const bool version = firstArgument == "--version";
    const std::string text =
        version ? LowerCase(programName) + " " CELLNUDGE_VERSION + std::string(kLineEnd) : UsageText(programName);
    if (!platform::WriteStandardOutput(text)) {
        return kExitFailure;
    }
    return version || firstArgument == "-h" || firstArgument == "--help" ? kExitSuccess : kExitUsage;
}

// The notes speak to standard error and read the system's clock.
class SystemPort final : public TerminalPort {
public:
    void Write(std::string_view text) noexcept override { platform::WriteStandardError(text); }
    std::uint64_t NowMilliseconds() noexcept override { return platform::MonotonicMilliseconds(); }
};

// What a person may want to hear of how the job was chosen: parameter texts
// that were not wholly numbers (an empty one is what a PARAM2 left out reads
// as, no surprise), and an option that is none of the four.
void NoteChoice(Terminal& terminal, const JobChoice& choice, std::string_view option)
{
    for (std::size_t index = 0; index < choice.readingCount; ++index) {
        const ParameterReading& reading = choice.readings[index];
        if (!reading.wellFormed && !reading.text.empty()) {
            terminal.NoteParameter(reading.name, reading.text, reading.value);
        }
    }
    if (!choice.optionKnown) {
        terminal.NoteUnknownOption(option);
    }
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
    // The blocks after the first are read ahead by threads of their own, as
    // many as help on the processors the run may use (CELLNUDGE_READERS sets
    // the number; 0 reads each block on this thread, as it comes). A pipe
    // is read by one, in order.
    const std::optional<std::uint64_t> length = input.Length();
    ReadAheadOptions ahead;
    ahead.readers =
        ReadersFor(platform::ProcessorsAvailable(), ReadersAsked(platform::EnvironmentValue(kReadersVariable)));
    ahead.positional = length.has_value();
    ahead.lengthHint = length.value_or(kToEndOfFile);
    return StreamCellsAhead(job, buffer, input, output, {heldUpTo, dataUpTo}, ahead, platform::StartThread,
                            [&terminal](std::uint64_t bytesDone) { terminal.Progress(bytesDone); });
}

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
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, input);
    const JobChoice choice = ChooseJob(Argument(args, 1), Argument(args, 4), Argument(args, 5), buffer);
    NoteChoice(terminal, choice, Argument(args, 1));
    const Job& job = choice.job;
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
}

// A failure that could not be raised (no memory even for the exception):
// the run ends as any failed run does, without unwinding.
[[noreturn]] void EndUnraisedFailure() noexcept
{
    platform::RemovePendingTemporary();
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
    if (args.size() < kLeastWorkArguments + 1) {
        return ShowHelp(programName, Argument(args, 1));
    }
    const bool notes = NotesWanted(platform::StandardErrorIsTerminal(), platform::EnvironmentValue(kNotesVariable));
    static SystemPort port;
    Terminal terminal(programName, notes ? &port : nullptr);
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
