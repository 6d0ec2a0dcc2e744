// SPDX-License-Identifier: MIT
#include "Output.hpp"

namespace cellnudge::writing {
namespace {

// How often OUTPUT is looked at while other processes keep putting files in
// its place, before the run gives up.
constexpr int kOutputLooks = 8;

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
std::unique_ptr<OutputFile> OpenPlanned(platform::OutputTarget& target, const OutputPlan& plan,
                                        const platform::InputFile& input, std::string_view owner,
                                        std::optional<std::uint64_t> length)
{
    if (plan.mode == WriteMode::Refuse) {
        target.Refuse();
    }
    if (plan.inputCheck == InputCheck::BeforeFirstWrite) {
        input.EnsureUnchanged();
    }
    return std::make_unique<OutputFile>(target, plan, owner, length);
}

}  // namespace

OpenedOutput OpenOutput(const std::string& path, const platform::InputFile& input, const JobTraits& job,
                        std::string_view owner, std::optional<std::uint64_t> length, const TellNews& tell)
{
    OpenedOutput opened{LookAtOutput(path, input), {}, nullptr};
    platform::OutputTarget& target = *opened.target;
    opened.plan = PlanOutput(target.Facts(), job);
    if (opened.plan.mode != WriteMode::Untouched) {
        opened.file = OpenPlanned(target, opened.plan, input, owner, length);
        // A refusal that another plan gets round: nothing has been written.
        if (const std::optional<ReplaceRefusal> refusal = opened.file->Refusal()) {
            opened.file.reset();
            opened.plan = PlanWithout(target.Facts(), job, *refusal);
            opened.file = OpenPlanned(target, opened.plan, input, owner, length);
        }
    }
    const Stage stage = opened.file ? opened.file->Staging() : Stage::None;
    tell({.kind = OutputNews::Kind::Planned, .why = opened.plan.why, .stage = stage, .code = {}});
    // OUTPUT itself is written from here on; a replacement or a stage only
    // once it is whole.
    const bool itself = opened.plan.mode != WriteMode::Replace && opened.plan.mode != WriteMode::Untouched;
    if (itself && stage != Stage::Staged) {
        tell({.kind = OutputNews::Kind::Changing, .why = DirectReason::None, .stage = Stage::None, .code = {}});
    }
    return opened;
}

void CommitOutput(OpenedOutput& output, std::uint64_t length, platform::InputFile& input, const TellNews& tell)
{
    if (!output.file) {
        return;
    }
    OutputFile& file = *output.file;
    // A stage goes into OUTPUT under a lock over the whole file, taken
    // first: another run writing OUTPUT so (INPUT itself too) has then
    // finished, and what it wrote into INPUT is seen below.
    const bool staged = file.Staging() == Stage::Staged;
    if (staged) {
        file.HoldOutput();
    }
    // A map that another process changed while it was read may be no map
    // it ever held: the run fails whole rather than commit that. A stage of
    // INPUT itself has left INPUT untouched so far.
    if (output.plan.inputCheck == InputCheck::AfterLastRead || staged) {
        input.EnsureUnchanged();
    }
    // Closed before a rename: some systems rename over no file that is
    // open. A stage's INPUT stays open until OUTPUT has the map: closing
    // another descriptor of the file would let go of a POSIX record lock.
    if (!staged) {
        input.Close();
    }
    // A stage is copied into OUTPUT itself.
    if (staged) {
        tell({.kind = OutputNews::Kind::Changing, .why = DirectReason::None, .stage = Stage::None, .code = {}});
    }
    const Committed committed = file.Commit(length);
    input.Close();
    if (committed == Committed::RenameRefused) {
        // The directory refused the rename without having said so: the
        // whole new file is copied into OUTPUT itself.
        tell({.kind = OutputNews::Kind::RenameRefused,
              .why = DirectReason::None,
              .stage = Stage::None,
              .code = file.RenameRefusal()});
        file.CopyIn(PlanAfterRefusedRename(output.target->Facts()), length);
    }
}

}  // namespace cellnudge::writing
