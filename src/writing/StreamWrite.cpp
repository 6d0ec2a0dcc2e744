// SPDX-License-Identifier: MIT
#include "StreamWrite.hpp"

namespace cellnudge::writing {

StreamWrite::StreamWrite(platform::OutputTarget& target, const OutputPlan& plan, TellNews tell)
    : target_(target),
      plan_(plan),
      tell_(std::move(tell)),
      file_(platform::OpenStream(target)),
      writes_(target, plan, file_, target.Path(), WriteTurns::Together)
{
}

void StreamWrite::Begin()
{
    tell_(OutputNews::Of(OutputNews::Kind::Changing));
}

void StreamWrite::Commit(std::uint64_t length, platform::InputFile& input)
{
    // A map that another process changed while it was read may be no map
    // it ever held: the run fails rather than say it wrote one.
    if (plan_.inputCheck == InputCheck::AfterLastRead) {
        input.EnsureUnchanged();
    }
    input.Close();
    writes_.Complete(length);
    FlushAndClose(file_, plan_.flush, target_.Path());
}

}  // namespace cellnudge::writing
