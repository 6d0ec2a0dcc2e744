// SPDX-License-Identifier: MIT
#include "Output.hpp"

#include "DirectWrite.hpp"
#include "Replacement.hpp"
#include "StreamWrite.hpp"
#include "failure/Failure.hpp"

#include <cassert>

namespace cellnudge::writing {
namespace {

// How often OUTPUT is looked at while other processes keep putting files in
// its place, before the run gives up.
constexpr int kOutputLooks = 8;

// OUTPUT looked at until the file looked at is the one opened: another run
// committing its own OUTPUT at that moment is no reason to fail, but a name
// that changes at every look is.
std::unique_ptr<platform::OutputTarget> LookAtOutput(const std::string& path, const platform::InputFile& input)
{
    for (int look = 1;; ++look) {
        auto target = std::make_unique<platform::OutputTarget>(path, input);
        if (!target->Moved()) {
            return target;
        }
        if (look == kOutputLooks) {
            throw Failure(Action::Open, path, MakeErrorCode(ToolError::OutputKeptReplaced));
        }
    }
}

// Opens the writer that the plan names. INPUT written back in place is
// checked for a change by another process before the seam touches it (a
// reservation changes its times too).
std::unique_ptr<OutputWriter> OpenPlanned(platform::OutputTarget& target, const OutputPlan& plan,
                                          const platform::InputFile& input, std::string_view owner,
                                          std::optional<std::uint64_t> length, const TellNews& tell)
{
    if (plan.mode == WriteMode::Refuse) {
        target.Refuse();
    }
    if (plan.inputCheck == InputCheck::BeforeFirstWrite) {
        input.EnsureUnchanged();
    }
    return OpenWriter(target, plan, owner, length, tell);
}

}  // namespace

std::unique_ptr<OutputWriter> OpenWriter(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                                         std::optional<std::uint64_t> length, const TellNews& tell)
{
    switch (plan.mode) {
    case WriteMode::Replace:
        return std::make_unique<Replacement>(target, plan, owner, length, tell);
    case WriteMode::Direct:
    case WriteMode::InPlace:
        return std::make_unique<DirectWrite>(target, plan, owner, length, tell);
    case WriteMode::Stream:
        return std::make_unique<StreamWrite>(target, plan, tell);
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        break;
    }
    assert(false && "no file is written for a refused or untouched OUTPUT");
    return nullptr;
}

OpenedOutput OpenOutput(const std::string& path, const platform::InputFile& input, const JobTraits& job,
                        std::string_view owner, std::optional<std::uint64_t> length, const TellNews& tell)
{
    OpenedOutput opened{LookAtOutput(path, input), {}, nullptr};
    platform::OutputTarget& target = *opened.target;
    opened.plan = PlanOutput(target.Facts(), job);
    if (opened.plan.mode != WriteMode::Untouched) {
        opened.file = OpenPlanned(target, opened.plan, input, owner, length, tell);
        // A refusal that another plan gets round: nothing has been written.
        if (const std::optional<ReplaceRefusal> refusal = opened.file->Refusal()) {
            opened.file.reset();
            opened.plan = PlanWithout(target.Facts(), job, *refusal);
            opened.file = OpenPlanned(target, opened.plan, input, owner, length, tell);
        }
    }
    const Stage stage = opened.file ? opened.file->Staging() : Stage::None;
    tell({.kind = OutputNews::Kind::Planned, .why = opened.plan.why, .stage = stage, .code = {}});
    if (opened.file) {
        opened.file->Begin();
    }
    return opened;
}

void CommitOutput(OpenedOutput& output, std::uint64_t length, platform::InputFile& input)
{
    if (output.file) {
        output.file->Commit(length, input);
    }
}

}  // namespace cellnudge::writing
