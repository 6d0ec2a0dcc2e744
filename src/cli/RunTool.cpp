// SPDX-License-Identifier: MIT
#include "RunTool.hpp"

#include "Messages.hpp"
#include "Report.hpp"
#include "Strict.hpp"
#include "failure/Failure.hpp"
#include "map/BlockEngine.hpp"
#include "map/BlockWorkers.hpp"
#include "map/Job.hpp"
#include "map/MapBuffer.hpp"
#include "map/Passes.hpp"
#include "notes/Setting.hpp"
#include "notes/Terminal.hpp"
#include "output/OutputPolicy.hpp"
#include "platform/Platform.hpp"
#include "writing/Output.hpp"
#include "writing/TemporaryFile.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace cellnudge {
namespace {

constexpr std::size_t kLeastWorkArguments = 4;

// Whether OPTION asks for the usage text or the version: then nothing else
// of the command line counts.
bool AsksForHelp(std::string_view option)
{
    return option == "-h" || option == "--help" || option == "--version";
}

// Help, the version, or, for too few arguments for any work, the usage text
// as a complaint; no file is opened. Text that cannot be written is a
// failure, as for any output. The usage text names the parameters only by
// position; a person is told which is which.
int ShowHelp(std::string_view programName, std::string_view firstArgument, Terminal& terminal)
{
    const bool version = firstArgument == "--version";
    const std::string text = version ? VersionLine(terminal.Name(), CELLNUDGE_VERSION) : UsageText(programName);
    if (!platform::WriteStandardOutput(text)) {
        return kExitFailure;
    }
    if (!version) {
        terminal.TellParameterRoles();
    }
    return AsksForHelp(firstArgument) ? kExitSuccess : kExitUsage;
}

// The names of the run's that the system refused to remove, for the notes.
void ReportLeftBehind(RunReport& report) noexcept
{
    const std::span<const writing::temporary::LeftBehind> left = writing::temporary::LeftBehindNames();
    report.leftBehindCount = std::min(left.size(), report.leftBehind.size());
    for (std::size_t index = 0; index < report.leftBehindCount; ++index) {
        report.leftBehind[index] = {left[index].path, left[index].code};
    }
}

// Adjusts and writes the map block by block, keeping the progress line;
// where the system can copy a map that no cell of changes, it does. Gives
// OUTPUT's length.
std::uint64_t WriteMap(const Job& job, MapBuffer& buffer, platform::InputFile& input, writing::OutputWriter& output,
                       std::uint64_t dataUpTo, Terminal& terminal)
{
    if (output.MayCopyWhole()) {
        if (const std::optional<std::uint64_t> copied = output.CopyWholeOf(input)) {
            return *copied;
        }
    }
    // Where only some blocks may change, the output starts as the input
    // wherever the system can make it so at no cost.
    std::uint64_t heldUpTo = 0;
    switch (output.Held()) {
    case HeldBlocks::AllOfInput:
        heldUpTo = kToEndOfFile;
        break;
    case HeldBlocks::SharedWithInput:
        heldUpTo = output.ShareBlocksOf(input);
        break;
    case HeldBlocks::None:
        break;
    }
    // A replacement or a stage of a map whose length is known is written by
    // workers that each read, adjust and write blocks of their own; a pipe,
    // a device, a stream and a file written itself go in order on this
    // thread.
    const char* const setting = platform::EnvironmentValue(kWorkersVariable);
    const std::optional<std::uint64_t> length = input.Length();
    // A map of one block is one worker's however many processors there are:
    // they are asked (sched_getaffinity) only where a setting is to be read.
    const bool oneBlock = length && *length <= buffer.BlockBytes();
    const unsigned processors = oneBlock && setting == nullptr ? 1U : platform::ProcessorsAvailable();
    const WorkerCount count = WorkersFor(processors, setting);
    if (count.settingInvalid) {
        terminal.NoteInvalidWorkers(kWorkersVariable, setting, kMostWorkers, count.workers);
    }
    WorkerOptions options;
    options.workers = length && output.TakesWorkers() ? count.workers : 1;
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

// The run itself, filling in the report: the notes are handed it once the
// job is chosen, once OUTPUT is planned (both before the long part of the
// run) and at the end.
void AdjustMap(unsigned cellWidth, std::span<char* const> args, Strictness strictness, Terminal& terminal,
               RunReport& report, platform::StandardStreams streamsOntoOutput)
{
    const std::string inputPath(report.input);
    const std::string outputPath(report.output);
    // Standard output or standard error onto INPUT or OUTPUT takes nothing
    // from the run, not even the failure line: its bytes are the map's. INPUT
    // is asked of through the handle that reads it; where the arguments are
    // refused or it cannot be opened, by its name before the failure is told.
    platform::SilenceStandardStreams(streamsOntoOutput);
    std::optional<platform::InputFile> opened;
    try {
        // Refused before any file is opened: the lenient reading of shifted
        // arguments would turn a script's accident into a lost map.
        RefuseArguments(args, strictness);
        opened.emplace(inputPath);
    } catch (...) {
        platform::SilenceStandardStreams(platform::StandardStreamsOntoUnopened(inputPath));
        throw;
    }
    platform::InputFile& input = *opened;
    report.step = RunReport::Step::InputOpen;
    platform::SilenceStandardStreams(platform::StandardStreamsOnto(input));
    const std::optional<std::uint64_t> knownLength = input.Length();
    report.failure.needed = knownLength;
    terminal.StartProgress(knownLength ? static_cast<std::int64_t>(*knownLength) : -1, report.input, TerminalColumns());
    MapBuffer buffer(cellWidth, MapBuffer::BlockBytesFor(knownLength));
    ProgressOfFirstBlock first{input, terminal};
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, first);
    const MapHeaders headers = HeadersOf(buffer);
    const JobChoice choice = ChooseJob(Argument(args, 1), Argument(args, 4), Argument(args, 5), buffer);
    RefuseHeader(choice.job, buffer, knownLength, headers, strictness, report);
    // Whether a parameter names a file is asked only for someone who is told.
    report.choice = ReportChoice(choice, args, terminal.On() ? ParameterNames::LookedAt : ParameterNames::NotLookedAt);
    terminal.Tell(report);
    // The cells are counted only for someone who is told.
    CellCounts counts;
    Job job = choice.job;
    job.counts = terminal.On() ? &counts : nullptr;
    // A map too short to hold one of the job's cells is copied too.
    const bool copy = ChangesNoCell(job, cellWidth) || FindsNoCell(job, cellWidth, knownLength);
    const JobTraits traits{copy, job.pass == Job::Pass::AddMatching, KeepsZerosFrom(job, cellWidth) == 0 || copy};

    // Looked at only once the input has been read from, so that an input
    // that cannot be read leaves no output behind. What writing OUTPUT
    // tells goes into the report, and to the notes.
    const writing::TellNews tell = [&](const writing::OutputNews& news) {
        switch (news.kind) {
        case writing::OutputNews::Kind::Planned:
            report.plan = {.made = true, .whyDirect = news.why, .stage = news.stage};
            break;
        case writing::OutputNews::Kind::RenameRefused:
            report.renameRefusal = news.code;
            report.holds = OutputHolds::PartWritten;
            break;
        case writing::OutputNews::Kind::Changing:
            report.holds = OutputHolds::PartWritten;
            break;
        case writing::OutputNews::Kind::HoldsNewMap:
            report.holds = OutputHolds::NewMap;
            break;
        }
        terminal.Tell(report);
    };
    writing::OpenedOutput output = writing::OpenOutput(outputPath, input, traits, terminal.Name(), knownLength, tell);
    std::uint64_t length = knownLength.value_or(0);
    if (output.file) {
        length = WriteMap(job, buffer, input, *output.file, dataUpTo, terminal);
        writing::CommitOutput(output, length, input);
    }
    ReportLeftBehind(report);
    report.cells = ReportCells(job, cellWidth, length, counts, headers);
    report.outcome = RunReport::Outcome::Succeeded;
    terminal.Tell(report);
}

// The terminal and the report of the run, for a run that ends without
// unwinding.
struct RunOnScreen {
    Terminal* terminal = nullptr;
    RunReport* report = nullptr;
};
RunOnScreen gRun;

// Makes the run reachable from EndUnraisedFailure, and the progress line
// that the terminal draws cleared by any signal that ends the run, for as
// long as the run is there.
class ClearedOnSignal {
public:
    ClearedOnSignal(Terminal& terminal, RunReport& report) : on_(terminal.On())
    {
        gRun = {&terminal, &report};
        if (on_) {
            // The signal note follows the report from its start.
            terminal.Tell(report);
            platform::SetLineToClearOnSignal(terminal.ClearBytes(), terminal.ClearLength());
        }
    }
    ~ClearedOnSignal()
    {
        if (on_) {
            platform::SetLineToClearOnSignal(nullptr, nullptr);
        }
        gRun = {};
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
    if (gRun.terminal != nullptr) {
        gRun.report->outcome = RunReport::Outcome::Failed;
        gRun.terminal->Tell(*gRun.report);
    }
    platform::WriteStandardOutput(kFailureLine);
    std::_Exit(kExitFailure);
}

// The fixed message first, a fixed text because the failure may be that no
// memory is left; the notes clear the progress line before it and tell the
// failure (what raised names, where it is there; the room free where it was
// written) after it. A refusal of the arguments or the header is a refused
// usage.
int Failed(Terminal& terminal, RunReport& report, FailureReport::Kind kind, const Failure* raised = nullptr)
{
    ReportLeftBehind(report);
    report.outcome = RunReport::Outcome::Failed;
    terminal.Tell(report);
    platform::WriteStandardOutput(kFailureLine);
    report.failure.kind = kind;
    bool usage = false;
    if (raised != nullptr) {
        report.failure.action = raised->WhatWasDone();
        report.failure.path = raised->Path();
        report.failure.code = raised->Code();
        usage = IsRefusal(raised->Code());
        // Asked only for someone who is told; a replacement is gone by now.
        if (terminal.On() && !usage) {
            report.failure.free = platform::FreeBytesAt(raised->Path());
        }
    }
    terminal.Tell(report);
    return usage ? kExitUsage : kExitFailure;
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
    const bool onTerminal = platform::StandardErrorIsTerminal();
    const bool notes = NotesWanted(onTerminal, platform::EnvironmentValue(kNotesVariable));
    Terminal terminal(programName, notes ? &SystemPort() : nullptr, onTerminal);
    if (args.size() < kLeastWorkArguments + 1 || AsksForHelp(Argument(args, 1))) {
        return ShowHelp(programName, Argument(args, 1), terminal);
    }
    const char* const strictValue = platform::EnvironmentValue(kStrictVariable);
    const StrictSetting strict = StrictnessWanted(strictValue);
    if (!strict.valid) {
        terminal.NoteInvalidStrictness(kStrictVariable, strictValue, kStrictWords);
    }
    RunReport report;
    report.input = Argument(args, 2);
    report.output = Argument(args, 3);
    const platform::OutputName outputName = platform::LookAtOutputName(std::string(report.output));
    report.outputKeeps = outputName.discardsWrites ? OutputKeeps::Nothing : OutputKeeps::Map;
    report.outputExisted = outputName.exists;
    const ClearedOnSignal cleared(terminal, report);
    try {
        AdjustMap(cellWidth, args, strict.strictness, terminal, report, outputName.streams);
        return kExitSuccess;
    } catch (const Failure& failure) {
        return Failed(terminal, report, FailureReport::Kind::Raised, &failure);
    } catch (const std::bad_alloc&) {
        return Failed(terminal, report, FailureReport::Kind::OutOfMemory);
    } catch (...) {
        return Failed(terminal, report, FailureReport::Kind::Unknown);
    }
}

}  // namespace cellnudge
