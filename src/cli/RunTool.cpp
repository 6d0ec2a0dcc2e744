// SPDX-License-Identifier: MIT
#include "RunTool.hpp"

#include "Messages.hpp"
#include "Report.hpp"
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
#include "writing/OutputFile.hpp"
#include "writing/TemporaryFile.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cellnudge {
namespace {

constexpr std::size_t kLeastWorkArguments = 4;
// How often OUTPUT is looked at while other processes keep putting files in
// its place, before the run gives up.
constexpr int kOutputLooks = 8;

// Too few arguments for any work: help, the version, or the usage text as a
// complaint. Text that cannot be written is a failure, as for any output.
// The usage text names the parameters only by position; a person is told
// which is which.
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
    return version || firstArgument == "-h" || firstArgument == "--help" ? kExitSuccess : kExitUsage;
}

// OUTPUT as it is to be written: the plan, and the file opened for it
// (none where the plan leaves OUTPUT untouched).
struct OpenedOutput {
    OutputPlan plan;
    std::unique_ptr<writing::OutputFile> file;
};

// OUTPUT looked at until the file looked at is the one opened: another run
// committing its own OUTPUT at that moment is no reason to fail.
std::unique_ptr<platform::OutputTarget> LookAtOutput(const std::string& path, const platform::InputFile& input)
{
    for (int look = 1;; ++look) {
        auto target = std::make_unique<platform::OutputTarget>(path, input);
        if (!target->Moved()) {
            return target;
        }
        if (look == kOutputLooks) {
            target->Refuse();
        }
    }
}

// Opens the file that the plan names. INPUT written back in place is
// checked for a change by another process before the seam touches it (a
// reservation changes its times too).
std::unique_ptr<writing::OutputFile> OpenPlanned(platform::OutputTarget& target, const OutputPlan& plan,
                                                 const platform::InputFile& input, std::string_view owner,
                                                 std::optional<std::uint64_t> length)
{
    if (plan.mode == WriteMode::Refuse) {
        target.Refuse();
    }
    if (plan.inputCheck == InputCheck::BeforeFirstWrite) {
        input.EnsureUnchanged();
    }
    return std::make_unique<writing::OutputFile>(target, plan, owner, length);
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
std::uint64_t WriteMap(const Job& job, const OutputPlan& plan, MapBuffer& buffer, platform::InputFile& input,
                       writing::OutputFile& output, std::uint64_t dataUpTo, Terminal& terminal)
{
    if (plan.copyWhole) {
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
    const WorkerCount count = WorkersFor(platform::ProcessorsAvailable(), setting);
    if (count.settingInvalid) {
        terminal.NoteInvalidWorkers(kWorkersVariable, setting, kMostWorkers, count.workers);
    }
    const std::optional<std::uint64_t> length = input.Length();
    WorkerOptions options;
    const bool apart = plan.mode == WriteMode::Replace || output.Staging() == Stage::Staged;
    options.workers = length && apart ? count.workers : 1;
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
void AdjustMap(unsigned cellWidth, std::span<char* const> args, Terminal& terminal, RunReport& report)
{
    const std::string inputPath(report.input);
    const std::string outputPath(report.output);
    // Standard output or standard error onto INPUT or OUTPUT takes nothing
    // from the run, not even the failure line: its bytes are the map's. INPUT
    // is asked of through the handle that reads it.
    platform::SilenceStandardStreams(platform::StandardStreamsOnto(outputPath));
    platform::SilenceStandardStreams(platform::StandardStreamsOntoUnopened(inputPath));
    // Refused before any file is opened: the lenient reading of a parameter
    // would turn this shell accident into a lost map.
    if (const std::optional<ToolError> named = ParameterNamingFile(args)) {
        const std::size_t position = *named == ToolError::Param1NamesFile ? 4 : 5;
        throw Failure(Action::Convert, std::string(Argument(args, position)), MakeErrorCode(*named));
    }

    platform::InputFile input(inputPath);
    platform::SilenceStandardStreams(platform::StandardStreamsOnto(input));
    const std::optional<std::uint64_t> knownLength = input.Length();
    report.failure.needed = knownLength;
    terminal.StartProgress(knownLength ? static_cast<std::int64_t>(*knownLength) : -1);
    MapBuffer buffer(cellWidth);
    ProgressOfFirstBlock first{input, terminal};
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, first);
    const MapHeaders headers = HeadersOf(buffer);
    const JobChoice choice = ChooseJob(Argument(args, 1), Argument(args, 4), Argument(args, 5), buffer);
    report.choice = ReportChoice(choice, args);
    terminal.Tell(report);
    // The cells are counted only for someone who is told.
    CellCounts counts;
    Job job = choice.job;
    job.counts = terminal.On() ? &counts : nullptr;
    // A map too short to hold one of the job's cells is copied too.
    const bool copy = ChangesNoCell(job, cellWidth) || FindsNoCell(job, cellWidth, knownLength);
    const JobTraits traits{copy, job.pass == Job::Pass::AddMatching, KeepsZerosFrom(job, cellWidth) == 0 || copy};

    // Looked at only once the input has been read from, so that an input
    // that cannot be read leaves no output behind.
    const std::unique_ptr<platform::OutputTarget> target = LookAtOutput(outputPath, input);
    const OpenedOutput output = OpenOutput(*target, traits, input, terminal.Name(), knownLength);
    report.plan = {
        .made = true, .whyDirect = output.plan.why, .stage = output.file ? output.file->Staging() : Stage::None};
    terminal.Tell(report);
    std::uint64_t length = knownLength.value_or(0);
    if (output.plan.mode != WriteMode::Untouched) {
        // OUTPUT itself is written from here on; a replacement or a stage
        // only once it is whole.
        if (output.plan.mode != WriteMode::Replace && report.plan.stage != Stage::Staged) {
            report.holds = OutputHolds::PartWritten;
            terminal.Tell(report);
        }
        length = WriteMap(job, output.plan, buffer, input, *output.file, dataUpTo, terminal);
        // A map that another process changed while it was read may be no map
        // it ever held: the run fails whole rather than commit that. A stage
        // of INPUT itself has left INPUT untouched so far.
        if (output.plan.inputCheck == InputCheck::AfterLastRead || report.plan.stage == Stage::Staged) {
            input.EnsureUnchanged();
        }
        input.Close();
        // A stage is copied into OUTPUT itself.
        if (report.plan.stage == Stage::Staged) {
            report.holds = OutputHolds::PartWritten;
            terminal.Tell(report);
        }
        if (output.file->Commit(length) == writing::Committed::RenameRefused) {
            // The directory refused the rename without having said so: the
            // whole new file is copied into OUTPUT itself.
            report.renameRefusal = output.file->RenameRefusal();
            report.holds = OutputHolds::PartWritten;
            terminal.Tell(report);
            output.file->CopyIn(PlanAfterRefusedRename(target->Facts()), length);
        }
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
// written) after it. A parameter that names a file is a refused usage.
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
        usage = raised->Code() == MakeErrorCode(ToolError::Param1NamesFile) ||
                raised->Code() == MakeErrorCode(ToolError::Param2NamesFile);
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
    if (args.size() < kLeastWorkArguments + 1) {
        return ShowHelp(programName, Argument(args, 1), terminal);
    }
    RunReport report;
    report.input = Argument(args, 2);
    report.output = Argument(args, 3);
    report.outputExisted = platform::NameExists(report.output.data());
    const ClearedOnSignal cleared(terminal, report);
    try {
        AdjustMap(cellWidth, args, terminal, report);
        return kExitSuccess;
    } catch (const Failure& failure) {
        return Failed(terminal, report, FailureReport::Kind::Raised, &failure);
    } catch (const std::bad_alloc&) {
        return Failed(terminal, report, FailureReport::Kind::OutOfMemory);
    } catch (...) {
        return Failed(terminal, report, FailureReport::Kind::Unknown);
    }
}

#ifdef _WIN32
int RunTool(unsigned cellWidth, std::string_view programName, std::span<wchar_t* const> args)
{
    std::vector<std::string> texts;
    std::vector<char*> narrow;
    try {
        for (const wchar_t* argument : args) {
            texts.push_back(platform::ArgumentText(argument));
        }
        for (std::string& text : texts) {
            narrow.push_back(text.data());
        }
    } catch (const std::bad_alloc&) {
        platform::WriteStandardOutput(kFailureLine);
        return kExitFailure;
    }
    return RunTool(cellWidth, programName, narrow);
}
#endif

}  // namespace cellnudge
