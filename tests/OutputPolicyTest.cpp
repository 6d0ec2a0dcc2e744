// SPDX-License-Identifier: MIT
// The choice of how OUTPUT is written, as rows of facts in and a way out.
#include "tool/OutputPolicy.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace cellnudge {
namespace {

using Kind = OutputFacts::Kind;

struct PolicyRow {
    const char* name;
    OutputFacts facts;
    bool changesNoCell;
    WriteMode expected;
    /// What follows a replacement that cannot carry all the old file has.
    WriteMode withoutReplacement;
};

// Facts: kind, isInput, mayWrite, directoryTakesNewFile, renameAllowed.
const PolicyRow kRows[] = {
    {"new file", {Kind::Missing, false, false, true, true}, false, WriteMode::Replace, WriteMode::Refuse},
    {"new file, directory refuses",
     {Kind::Missing, false, false, false, true},
     false,
     WriteMode::Replace,
     WriteMode::Refuse},
    {"writable file", {Kind::Regular, false, true, true, true}, false, WriteMode::Replace, WriteMode::Direct},
    {"writable file, no cell changes",
     {Kind::Regular, false, true, true, true},
     true,
     WriteMode::Replace,
     WriteMode::Direct},
    {"read-only file", {Kind::Regular, false, false, true, true}, false, WriteMode::Refuse, WriteMode::Direct},
    {"read-only file in a closed directory",
     {Kind::Regular, false, false, false, false},
     false,
     WriteMode::Refuse,
     WriteMode::Direct},
    {"input as output", {Kind::Regular, true, true, true, true}, false, WriteMode::Replace, WriteMode::InPlace},
    {"input as output, no cell changes",
     {Kind::Regular, true, true, true, true},
     true,
     WriteMode::Untouched,
     WriteMode::InPlace},
    {"read-only input as output",
     {Kind::Regular, true, false, true, true},
     false,
     WriteMode::Refuse,
     WriteMode::InPlace},
    {"read-only input as output, no cell changes",
     {Kind::Regular, true, false, true, true},
     true,
     WriteMode::Refuse,
     WriteMode::InPlace},
    {"directory takes no new file",
     {Kind::Regular, false, true, false, true},
     false,
     WriteMode::Direct,
     WriteMode::Direct},
    {"directory takes no new file, input as output",
     {Kind::Regular, true, true, false, true},
     false,
     WriteMode::InPlace,
     WriteMode::InPlace},
    {"sticky directory or mount point",
     {Kind::Regular, false, true, true, false},
     false,
     WriteMode::Direct,
     WriteMode::Direct},
    {"sticky directory, input as output",
     {Kind::Regular, true, true, true, false},
     false,
     WriteMode::InPlace,
     WriteMode::InPlace},
    {"device or FIFO", {Kind::Special, false, false, false, false}, false, WriteMode::Stream, WriteMode::Refuse},
    {"device, no cell changes",
     {Kind::Special, false, false, false, false},
     true,
     WriteMode::Stream,
     WriteMode::Refuse},
    {"open descriptor", {Kind::Descriptor, false, false, false, false}, false, WriteMode::Stream, WriteMode::Refuse},
    {"open descriptor onto the input",
     {Kind::Descriptor, true, false, false, false},
     false,
     WriteMode::Refuse,
     WriteMode::Refuse},
    {"descriptor closed at the start",
     {Kind::ClosedDescriptor, false, false, false, false},
     false,
     WriteMode::Refuse,
     WriteMode::Refuse},
    {"descriptor closed at the start, no cell changes",
     {Kind::ClosedDescriptor, false, false, false, false},
     true,
     WriteMode::Refuse,
     WriteMode::Refuse},
};

class OutputPolicyTest : public testing::TestWithParam<PolicyRow> {};

TEST_P(OutputPolicyTest, ChoosesTheWayToWrite)
{
    const PolicyRow& row = GetParam();
    EXPECT_EQ(ChooseWriteMode(row.facts, row.changesNoCell), row.expected);
}

TEST_P(OutputPolicyTest, WritesTheFileItselfWhenAReplacementCannotCarryItsAttributes)
{
    const PolicyRow& row = GetParam();
    EXPECT_EQ(WithoutReplacement(row.facts), row.withoutReplacement);
}

std::string RowName(const testing::TestParamInfo<PolicyRow>& info)
{
    std::string name;
    for (const char* character = info.param.name; *character != '\0'; ++character) {
        name += std::isalnum(static_cast<unsigned char>(*character)) != 0 ? *character : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputPolicyTest, testing::ValuesIn(kRows), RowName);

}  // namespace
}  // namespace cellnudge
