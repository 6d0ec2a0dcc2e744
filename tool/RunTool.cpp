// SPDX-License-Identifier: MIT
#include "RunTool.hpp"

#include "Messages.hpp"
#include "Passes.hpp"
#include "Platform.hpp"
#include "Terminal.hpp"
#include "parse/HexUnit.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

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

// Adjusts and writes the map block by block, keeping the progress line.
// Gives OUTPUT's length.
std::uint64_t StreamWithProgress(const Job& job, MapBuffer& buffer, platform::InputFile& input,
                                 platform::OutputFile& output, const Shortcuts& shortcuts, Terminal& terminal)
{
    StreamCells(job, buffer, input, output, shortcuts,
                [&terminal](std::uint64_t bytesDone) { terminal.Progress(bytesDone); });
    return buffer.Offset();
}

// Makes OUTPUT a copy of INPUT: within the system where it will copy
// between the two files, else from the block held on, block by block with
// no pass. Gives OUTPUT's length.
std::uint64_t CopyUnchanged(MapBuffer& buffer, platform::InputFile& input, platform::OutputFile& output,
                            const Shortcuts& shortcuts, Terminal& terminal)
{
    if (const std::optional<std::uint64_t> copied = output.CopyWholeOf(input)) {
        return *copied;
    }
    return StreamWithProgress(Job{}, buffer, input, output, {output.ShareBlocksOf(input), shortcuts.dataUpTo},
                              terminal);
}

// How many whole cells from the job's first one a file of length bytes holds.
std::uint64_t CellsHeld(const Job& job, unsigned cellWidth, std::uint64_t length)
{
    return length > job.firstCell ? (length - job.firstCell) / cellWidth : 0;
}

// Whether a file of length bytes holds none of the job's cells: one shorter
// than a cell, or than its header and a cell.
bool FindsNoCell(const Job& job, unsigned cellWidth, std::optional<std::uint64_t> length)
{
    return length && CellsHeld(job, cellWidth, *length) == 0;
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
std::string_view WhyNotReplaced(const OutputFacts& facts, bool keptEverything)
{
    if (!keptEverything) {
        return "a new file could not keep its owner, group, permissions or attributes";
    }
    if (!facts.directoryTakesNewFile) {
        return "its directory takes no new file";
    }
    return "its directory or a mount refuses a rename over it";
}

// Opens OUTPUT in the way the policy chooses for it; nothing where the run
// has nothing to write.
void OpenOutput(std::optional<platform::OutputFile>& output, platform::OutputTarget& target, bool changesNoCell,
                std::string_view owner, std::optional<std::uint64_t> length, platform::Holes holes, Terminal& terminal,
                std::string_view path)
{
    WriteMode mode = ChooseWriteMode(target.Facts(), changesNoCell);
    if (mode == WriteMode::Refuse) {
        target.Refuse();
    }
    if (mode == WriteMode::Untouched) {
        return;
    }
    output.emplace(target, mode, owner, length, holes);
    const bool keptEverything = output->KeepsEverything();
    if (!keptEverything) {
        output.reset();
        mode = WithoutReplacement(target.Facts());
        if (mode == WriteMode::Refuse) {
            target.Refuse();
        }
        output.emplace(target, mode, owner, length, holes);
    }
    if (mode == WriteMode::Direct || mode == WriteMode::InPlace) {
        terminal.NoteDirectWrite(path, WhyNotReplaced(target.Facts(), keptEverything));
    }
}

void AdjustMap(unsigned cellWidth, std::string_view programName, std::span<char* const> args, Terminal& terminal)
{
    const std::string inputPath(Argument(args, 2));
    const std::string outputPath(Argument(args, 3));

    platform::InputFile input(inputPath);
    const std::optional<std::uint64_t> knownLength = input.Length();
    terminal.StartProgress(knownLength ? static_cast<std::int64_t>(*knownLength) : -1);
    MapBuffer buffer(cellWidth);
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, input);
    const Job job = ChooseJob(Argument(args, 1), Argument(args, 4), Argument(args, 5), buffer, &terminal);
    const bool copy = ChangesNoCell(job, cellWidth) || FindsNoCell(job, cellWidth, knownLength);

    // Looked at only once the input has been read from, so that an input
    // that cannot be read leaves no output behind.
    platform::OutputTarget target(outputPath, input);
    std::optional<platform::OutputFile> output;
    const platform::Holes holes =
        KeepsZerosFrom(job, cellWidth) == 0 || copy ? platform::Holes::Kept : platform::Holes::Filled;
    OpenOutput(output, target, copy, LowerCase(programName), knownLength, holes, terminal, outputPath);
    std::uint64_t length = knownLength.value_or(0);
    if (output) {
        if (copy) {
            length = CopyUnchanged(buffer, input, *output, {0, dataUpTo}, terminal);
        } else {
            // Where only some blocks may change, the output starts as the
            // input wherever the system can make it so at no cost; every cell
            // of every block changes otherwise, and sharing would only be
            // undone.
            const std::uint64_t held = job.pass == Job::Pass::AddMatching ? output->ShareBlocksOf(input) : 0;
            length = StreamWithProgress(job, buffer, input, *output, {held, dataUpTo}, terminal);
        }
        input.Close();
        output->Commit(length);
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

Job ChooseJob(std::string_view option, std::string_view param1, std::string_view param2, MapBuffer& firstBlock,
              Terminal* terminal)
{
    // An empty text is no surprise: it is what a PARAM2 left out reads as.
    const auto convert = [terminal](std::string_view name, std::string_view text) {
        const hexunit::Reading reading = hexunit::ReadParam(text);
        if (terminal != nullptr && !reading.wellFormed && !text.empty()) {
            terminal->NoteParameter(name, text, reading.value);
        }
        return reading.value;
    };

    // The headerless options are told apart before the header is read; the
    // order of the parameter conversions follows the option table.
    if (option == "-iw") {
        return {Job::Pass::AddAll, 0, kToEndOfFile, convert("PARAM1", param1), 0};
    }
    if (option == "-mw") {
        const std::int32_t amount = convert("PARAM1", param1);
        return {Job::Pass::AddMatching, 0, kToEndOfFile, amount, convert("PARAM2", param2)};
    }

    const MapHeader header = ReadHeader(firstBlock);
    const std::uint64_t firstCell = firstBlock.readPosition;
    // Height rows of Width cells, row after row: one run of consecutive cells.
    const std::uint64_t cellCount = std::uint64_t{header.width} * header.height;
    if (option == "-i") {
        return {Job::Pass::AddAll, firstCell, cellCount, convert("PARAM1", param1), 0};
    }
    if (option == "-m") {
        const std::int32_t amount = convert("PARAM1", param1);
        return {Job::Pass::AddMatching, firstCell, cellCount, amount, convert("PARAM2", param2)};
    }
    if (terminal != nullptr) {
        terminal->NoteUnknownOption(option);
    }
    return {};
}

bool ChangesNoCell(const Job& job, unsigned cellWidth)
{
    const bool addsNothing = (static_cast<std::uint32_t>(job.amount) & LargestCell(cellWidth)) == 0;
    switch (job.pass) {
    case Job::Pass::AddAll:
        return addsNothing || job.cellCount == 0;
    case Job::Pass::AddMatching:
        return addsNothing || job.cellCount == 0 || !CellCanHold(cellWidth, job.matchValue);
    case Job::Pass::None:
        break;
    }
    return true;
}

std::uint64_t KeepsZerosFrom(const Job& job, unsigned cellWidth)
{
    const bool changesZero =
        job.pass == Job::Pass::AddAll || (job.pass == Job::Pass::AddMatching && job.matchValue == 0);
    if (!changesZero || ChangesNoCell(job, cellWidth)) {
        return 0;
    }
    const std::uint64_t width = cellWidth;
    return job.cellCount > (kToEndOfFile - job.firstCell) / width ? kToEndOfFile
                                                                  : job.firstCell + job.cellCount * width;
}

bool ApplyJob(const Job& job, MapBuffer& block)
{
    switch (job.pass) {
    case Job::Pass::AddAll:
        return AddAll(block, job.firstCell, job.cellCount, job.amount);
    case Job::Pass::AddMatching:
        // Most blocks of a map whose matching cells are few hold none: those
        // are only read, and a block that is not written need not be changed.
        if (!HoldsMatchingCell(block, job.firstCell, job.cellCount, job.matchValue)) {
            return false;
        }
        AddMatching(block, job.firstCell, job.cellCount, job.amount, job.matchValue);
        return (static_cast<std::uint32_t>(job.amount) & LargestCell(block.CellWidth())) != 0;
    case Job::Pass::None:
        break;
    }
    return false;
}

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
    Terminal terminal(programName, notes ? &StandardErrorPort() : nullptr);
    try {
        AdjustMap(cellWidth, programName, args, terminal);
        return kExitSuccess;
    } catch (const std::system_error& failure) {
        const int status = Failed(terminal);
        if (terminal.On()) {
            std::array<char, 256> reason{};
            const FailureText text = SplitFailureText(failure.what());
            terminal.NoteFailure(text.action, text.file, platform::DescribeError(failure.code(), reason));
        }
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
