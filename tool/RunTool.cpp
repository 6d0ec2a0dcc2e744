#include "RunTool.hpp"

#include "Messages.hpp"
#include "Passes.hpp"
#include "Platform.hpp"
#include "Terminal.hpp"
#include "parse/HexUnit.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <new>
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
// complaint.
int ShowHelp(std::string_view programName, std::string_view firstArgument)
{
    if (firstArgument == "--version") {
        platform::WriteStandardOutput(LowerCase(programName) + " " CELLNUDGE_VERSION + std::string(kLineEnd));
        return kExitSuccess;
    }
    platform::WriteStandardOutput(UsageText(programName));
    return firstArgument == "-h" || firstArgument == "--help" ? kExitSuccess : kExitUsage;
}

// Adjusts and writes the map block by block, keeping the progress line.
// Gives the length of the input.
std::int64_t StreamWithProgress(const Job& job, MapBuffer& buffer, platform::InputFile& input,
                                platform::OutputFile& output, Terminal& terminal)
{
    StreamCells(job, buffer, input, output, [&terminal](std::uint64_t bytesDone) { terminal.Progress(bytesDone); });
    return static_cast<std::int64_t>(buffer.Offset());
}

// Makes OUTPUT a copy of INPUT: within the system where it will copy
// between the two files, else from the block held on, block by block with
// no pass. Gives the length of the input where it is known, else -1.
std::int64_t CopyUnchanged(MapBuffer& buffer, platform::InputFile& input, platform::OutputFile& output,
                           Terminal& terminal, std::int64_t knownLength)
{
    if (output.CopyWholeOf(input)) {
        return knownLength;
    }
    return StreamWithProgress(Job{}, buffer, input, output, terminal);
}

// A headered map whose header promises more cells than follow it is
// followed up to its last whole cell: a person may not have meant that.
void NoteMissingCells(Terminal& terminal, const Job& job, unsigned cellWidth, std::int64_t inputLength)
{
    if (job.pass == Job::Pass::None || job.cellCount == kToEndOfFile || inputLength < 0) {
        return;
    }
    const auto length = static_cast<std::uint64_t>(inputLength);
    const std::uint64_t held = length > job.firstCell ? (length - job.firstCell) / cellWidth : 0;
    if (held < job.cellCount) {
        terminal.NoteMissingCells(job.cellCount, held);
    }
}

void AdjustMap(unsigned cellWidth, std::string_view programName, std::span<char* const> args, Terminal& terminal)
{
    platform::PrepareProcess();
    const std::string inputPath(Argument(args, 2));
    const std::string outputPath(Argument(args, 3));

    platform::InputFile input(inputPath);
    // Only a run that shows its progress asks for the size.
    const std::int64_t knownLength = terminal.On() ? platform::RegularFileSize(inputPath) : -1;
    terminal.StartProgress(knownLength);
    MapBuffer buffer(cellWidth);
    buffer.LoadNext(input);
    const Job job = ChooseJob(Argument(args, 1), Argument(args, 4), Argument(args, 5), buffer, &terminal);

    const bool copy = ChangesNoCell(job, cellWidth);
    // A file copied onto itself: nothing on disk needs to change at all.
    if (copy && input.IsSameFileAs(outputPath)) {
        terminal.EndProgress();
        NoteMissingCells(terminal, job, cellWidth, knownLength);
        return;
    }

    // Opened only once the input has been read from, so that an input that
    // cannot be read leaves no output behind.
    platform::OutputFile output(outputPath, input, LowerCase(programName));
    const std::int64_t inputLength = copy ? CopyUnchanged(buffer, input, output, terminal, knownLength)
                                          : StreamWithProgress(job, buffer, input, output, terminal);
    input.Close();
    output.Commit();
    terminal.EndProgress();
    NoteMissingCells(terminal, job, cellWidth, inputLength);
}

// The failure line whole, made before the run: the way out of a failed run
// allocates nothing.
constexpr auto kFailureLine = [] {
    std::array<char, kFailureMessage.size() + kLineEnd.size()> line{};
    std::copy(kLineEnd.begin(), kLineEnd.end(),
              std::copy(kFailureMessage.begin(), kFailureMessage.end(), line.begin()));
    return line;
}();

// The fixed message first; what the terminal may add comes after it.
int Failed(Terminal& terminal)
{
    terminal.EndProgress();
    platform::WriteStandardOutput({kFailureLine.data(), kFailureLine.size()});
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

void ApplyJob(const Job& job, MapBuffer& block)
{
    switch (job.pass) {
    case Job::Pass::AddAll:
        AddAll(block, job.firstCell, job.cellCount, job.amount);
        break;
    case Job::Pass::AddMatching:
        AddMatching(block, job.firstCell, job.cellCount, job.amount, job.matchValue);
        break;
    case Job::Pass::None:
        break;
    }
}

int RunTool(unsigned cellWidth, std::string_view programName, std::span<char* const> args)
{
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
