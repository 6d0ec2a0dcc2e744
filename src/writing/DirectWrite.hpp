// SPDX-License-Identifier: MIT
// OUTPUT written itself (WriteMode::Direct and InPlace): the new map written
// first to a stage where there is one, copied into OUTPUT at the commit
// under the lock over the whole file with the fatal signals deferred; else
// written into OUTPUT as it is read. An existing OUTPUT written directly is
// cut back to its old length by a run that fails once it changed.
#pragma once

#include "FileWrites.hpp"
#include "Writer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cellnudge::writing {

class DirectWrite final : public OutputWriter {
public:
    /// owner names a stage that needs a name; length is the map's, where it
    /// is known ahead (a stage needs it).
    DirectWrite(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                std::optional<std::uint64_t> length, TellNews tell);

    Stage Staging() const override { return staging_; }
    void Begin() override;
    bool MayCopyWhole() const override { return plan_.copyWhole; }
    /// A stage, which nobody else sees before it is whole.
    bool TakesWorkers() const override { return stage_.has_value(); }
    /// A stage of INPUT itself holds nothing yet, but may share INPUT's
    /// blocks.
    HeldBlocks Held() const override
    {
        return stage_ && plan_.held == HeldBlocks::AllOfInput ? HeldBlocks::SharedWithInput : plan_.held;
    }
    void Write(std::span<const std::byte> bytes, std::uint64_t offset) override { Written().Write(bytes, offset); }
    void LeaveHole(std::uint64_t offset, std::uint64_t count) override { Written().LeaveHole(offset, count); }
    std::uint64_t ShareBlocksOf(platform::InputFile& input) override { return Written().ShareBlocksOf(input); }
    std::optional<std::uint64_t> CopyWholeOf(platform::InputFile& input) override
    {
        return Written().CopyWholeOf(input);
    }
    void Commit(std::uint64_t length, platform::InputFile& input) override;

private:
    /// The stage where there is one, else OUTPUT.
    FileWrites& Written() { return stage_ ? *stage_ : output_; }
    /// Makes a stage where the plan asks for one and the room allows.
    void MakeStageFor(std::optional<std::uint64_t> length, std::string_view owner);
    const std::string& Path() const { return target_.Path(); }

    platform::OutputTarget& target_;
    OutputPlan plan_;
    TellNews tell_;
    platform::Handle file_;
    /// The file without a name that the new map is written to first.
    platform::Handle stageFile_;
    Stage staging_ = Stage::None;
    FileWrites output_;
    std::optional<FileWrites> stage_;
};

}  // namespace cellnudge::writing
