// SPDX-License-Identifier: MIT
// OUTPUT written as a stream (WriteMode::Stream: standard output, a pipe, a
// device): every block in file order, holes as the plan says, then flushed.
#pragma once

#include "FileWrites.hpp"
#include "Writer.hpp"

#include <optional>

namespace cellnudge::writing {

class StreamWrite final : public OutputWriter {
public:
    StreamWrite(platform::OutputTarget& target, const OutputPlan& plan, TellNews tell);

    /// OUTPUT changes with the first byte written.
    void Begin() override;
    bool MayCopyWhole() const override { return plan_.copyWhole; }
    /// Blocks go in file order, on one thread.
    bool TakesWorkers() const override { return false; }
    HeldBlocks Held() const override { return plan_.held; }
    void Write(std::span<const std::byte> bytes, std::uint64_t offset) override { writes_.Write(bytes, offset); }
    void LeaveHole(std::uint64_t offset, std::uint64_t count) override { writes_.LeaveHole(offset, count); }
    std::uint64_t ShareBlocksOf(platform::InputFile& input) override { return writes_.ShareBlocksOf(input); }
    std::optional<std::uint64_t> CopyWholeOf(platform::InputFile& input) override { return writes_.CopyWholeOf(input); }
    void Commit(std::uint64_t length, platform::InputFile& input) override;

private:
    platform::OutputTarget& target_;
    OutputPlan plan_;
    TellNews tell_;
    platform::Handle file_;
    FileWrites writes_;
};

}  // namespace cellnudge::writing
