// SPDX-License-Identifier: MIT
#include "OutputPolicy.hpp"

namespace cellnudge {
namespace {

// The existing file itself, where it cannot be replaced.
WriteMode WriteItself(const OutputFacts& facts)
{
    return facts.isInput ? WriteMode::InPlace : WriteMode::Direct;
}

}  // namespace

WriteMode ChooseWriteMode(const OutputFacts& facts, bool changesNoCell)
{
    switch (facts.kind) {
    case OutputFacts::Kind::ClosedDescriptor:
        // Whatever now has that number is not what the caller handed over.
        return WriteMode::Refuse;
    case OutputFacts::Kind::Descriptor:
        // Written at the caller's position while the same file is read
        // elsewhere, it could overwrite what is not read yet, or grow forever.
        return facts.isInput ? WriteMode::Refuse : WriteMode::Stream;
    case OutputFacts::Kind::Special:
        return WriteMode::Stream;
    case OutputFacts::Kind::Missing:
        return WriteMode::Replace;
    case OutputFacts::Kind::Regular:
        break;
    }
    // Only as the user may write the file: a replacement must not override
    // a protection that writing it would meet.
    if (!facts.mayWrite) {
        return WriteMode::Refuse;
    }
    if (facts.isInput && changesNoCell) {
        return WriteMode::Untouched;
    }
    if (facts.directoryTakesNewFile && facts.renameAllowed) {
        return WriteMode::Replace;
    }
    return WriteItself(facts);
}

WriteMode WithoutReplacement(const OutputFacts& facts)
{
    // A new file has nothing to carry over; a regular one keeps what it has
    // by being written itself.
    return facts.kind == OutputFacts::Kind::Regular ? WriteItself(facts) : WriteMode::Refuse;
}

}  // namespace cellnudge
