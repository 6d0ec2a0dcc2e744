// SPDX-License-Identifier: MIT
// OUTPUT replaced (WriteMode::Replace): a new file made beside it, without
// a name or under a temporary one, written, given its length and what it
// carries of the old file, flushed, put in OUTPUT's place and the directory
// flushed. Where the rename over OUTPUT is refused in a way that writing
// OUTPUT itself gets round, the whole new file is copied into OUTPUT.
#pragma once

#include "FileWrites.hpp"
#include "TemporaryFile.hpp"
#include "Writer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cellnudge::writing {

class Replacement final : public OutputWriter {
public:
    /// owner names a temporary file, so that one left by a killed run says
    /// where it came from. length is the map's, where it is known ahead.
    Replacement(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                std::optional<std::uint64_t> length, TellNews tell);
    /// A new OUTPUT made under its own name for the copy-in goes again.
    ~Replacement() override;
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    std::optional<ReplaceRefusal> Refusal() const override { return refusal_; }
    /// Nothing of OUTPUT changes before the rename.
    void Begin() override {}
    bool MayCopyWhole() const override { return plan_.copyWhole; }
    /// Nobody else sees the new file before it is whole.
    bool TakesWorkers() const override { return true; }
    HeldBlocks Held() const override { return plan_.held; }
    void Write(std::span<const std::byte> bytes, std::uint64_t offset) override { writes_->Write(bytes, offset); }
    void LeaveHole(std::uint64_t offset, std::uint64_t count) override { writes_->LeaveHole(offset, count); }
    std::uint64_t ShareBlocksOf(platform::InputFile& input) override { return writes_->ShareBlocksOf(input); }
    std::optional<std::uint64_t> CopyWholeOf(platform::InputFile& input) override
    {
        return writes_->CopyWholeOf(input);
    }
    void Commit(std::uint64_t length, platform::InputFile& input) override;

private:
    /// After a refused rename: copies whole, the new file reopened, into
    /// OUTPUT as PlanAfterRefusedRename says (an existing file written
    /// itself, a new one made under its own name), flushes it, then removes
    /// the new file's name. A name that the system refuses to remove is kept
    /// as left behind; where the copy fails, a new OUTPUT goes again and an
    /// existing one is cut back to its old length.
    void CopyIn(platform::Handle whole, std::uint64_t length);
    const std::string& Path() const { return target_.Path(); }

    platform::OutputTarget& target_;
    OutputPlan plan_;
    std::string program_;
    TellNews tell_;
    std::optional<ReplaceRefusal> refusal_;
    /// The new file carries the old file's attributes, which writing clears
    /// in part: they are given again at the end.
    bool carried_ = false;
    temporary::NewFile replacement_;
    std::optional<FileWrites> writes_;
    /// OUTPUT itself, for the copy-in after a refused rename.
    platform::Handle output_;
    /// OUTPUT was made under its own name for the copy-in, and is removed
    /// again unless the copy into it is whole: through its handle, or by its
    /// identity once that is closed.
    bool madeOutput_ = false;
    std::optional<platform::FileId> madeId_;
    std::optional<FileWrites> copyWrites_;
};

}  // namespace cellnudge::writing
