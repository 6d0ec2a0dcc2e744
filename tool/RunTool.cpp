// SPDX-License-Identifier: MIT
#include "RunTool.hpp"

#include "Messages.hpp"
#include "Passes.hpp"
#include "Platform.hpp"
#include "parse/HexUnit.hpp"

#include <cctype>
#include <cstdlib>
#include <exception>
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

// Makes OUTPUT a copy of INPUT: within the system where it will copy
// between the two files, else from the block held on, block by block with
// no pass. Gives OUTPUT's length.
std::uint64_t CopyUnchanged(MapBuffer& buffer, platform::InputFile& input, platform::OutputFile& output)
{
    if (const std::optional<std::uint64_t> copied = output.CopyWholeOf(input)) {
        return *copied;
    }
    StreamCells(Job{}, buffer, input, output);
    return buffer.Offset();
}

// Opens OUTPUT in the way the policy chooses for it; nothing where the run
// has nothing to write.
void OpenOutput(std::optional<platform::OutputFile>& output, platform::OutputTarget& target, bool changesNoCell,
                std::string_view owner, std::optional<std::uint64_t> length)
{
    const WriteMode mode = ChooseWriteMode(target.Facts(), changesNoCell);
    if (mode == WriteMode::Refuse) {
        target.Refuse();
    }
    if (mode == WriteMode::Untouched) {
        return;
    }
    output.emplace(target, mode, owner, length);
    if (!output->KeepsEverything()) {
        output.reset();
        const WriteMode fallback = WithoutReplacement(target.Facts());
        if (fallback == WriteMode::Refuse) {
            target.Refuse();
        }
        output.emplace(target, fallback, owner, length);
    }
}

void AdjustMap(unsigned cellWidth, std::string_view programName, std::span<char* const> args)
{
    const std::string inputPath(Argument(args, 2));
    const std::string outputPath(Argument(args, 3));

    platform::InputFile input(inputPath);
    MapBuffer buffer(cellWidth);
    buffer.LoadNext(input);
    const Job job = ChooseJob(Argument(args, 1), Argument(args, 4), Argument(args, 5), buffer);
    const bool copy = ChangesNoCell(job, cellWidth);

    // Looked at only once the input has been read from, so that an input
    // that cannot be read leaves no output behind.
    platform::OutputTarget target(outputPath, input);
    std::optional<platform::OutputFile> output;
    OpenOutput(output, target, copy, LowerCase(programName), input.Length());
    if (!output) {
        return;
    }
    std::uint64_t length = 0;
    if (copy) {
        length = CopyUnchanged(buffer, input, *output);
    } else {
        StreamCells(job, buffer, input, *output);
        length = buffer.Offset();
    }
    input.Close();
    output->Commit(length);
}

// A failure that could not be raised (no memory even for the exception):
// the run ends as any failed run does, without unwinding.
[[noreturn]] void EndUnraisedFailure() noexcept
{
    platform::RemovePendingTemporary();
    platform::WriteStandardOutput(kFailureLine);
    std::_Exit(kExitFailure);
}

}  // namespace

Job ChooseJob(std::string_view option, std::string_view param1, std::string_view param2, MapBuffer& firstBlock)
{
    // The headerless options are told apart before the header is read; the
    // order of the parameter conversions follows the option table.
    if (option == "-iw") {
        return {Job::Pass::AddAll, 0, kToEndOfFile, hexunit::ParamToInt(param1), 0};
    }
    if (option == "-mw") {
        const std::int32_t amount = hexunit::ParamToInt(param1);
        return {Job::Pass::AddMatching, 0, kToEndOfFile, amount, hexunit::ParamToInt(param2)};
    }

    const MapHeader header = ReadHeader(firstBlock);
    const std::uint64_t firstCell = firstBlock.readPosition;
    // Height rows of Width cells, row after row: one run of consecutive cells.
    const std::uint64_t cellCount = std::uint64_t{header.width} * header.height;
    if (option == "-i") {
        return {Job::Pass::AddAll, firstCell, cellCount, hexunit::ParamToInt(param1), 0};
    }
    if (option == "-m") {
        const std::int32_t amount = hexunit::ParamToInt(param1);
        return {Job::Pass::AddMatching, firstCell, cellCount, amount, hexunit::ParamToInt(param2)};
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
    std::set_terminate(EndUnraisedFailure);
    try {
        platform::PrepareProcess();
        if (args.size() < kLeastWorkArguments + 1) {
            return ShowHelp(programName, Argument(args, 1));
        }
        AdjustMap(cellWidth, programName, args);
        return kExitSuccess;
    } catch (...) {
        // A fixed text: the failure may be that no memory is left.
        platform::WriteStandardOutput(kFailureLine);
        return kExitFailure;
    }
}

}  // namespace cellnudge
