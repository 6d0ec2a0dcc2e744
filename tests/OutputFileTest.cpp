// SPDX-License-Identifier: MIT
// The writers over the seam of the system they are built for, on real files
// in a directory of its own: the bytes a commit leaves, writes from several
// threads at once, what a file never committed leaves behind, and the one
// entry from the look at OUTPUT to its commit.
#include "output/OutputPolicy.hpp"
#include "platform/Platform.hpp"
#include "writing/Output.hpp"
#include "writing/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace cellnudge {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

constexpr std::size_t kBlock = std::size_t{64} << 10;

// The writers opened directly have no run to tell.
void NoNews(const writing::OutputNews& /*news*/) {}

Bytes Pattern(std::size_t length, unsigned seed)
{
    Bytes bytes(length);
    for (std::size_t index = 0; index < length; ++index) {
        bytes[index] = static_cast<std::byte>((index * 131 + seed * 7 + index / kBlock) & 0xFF);
    }
    return bytes;
}

class OutputFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // A name of this run's own: two builds' tests may run at once.
        const auto unique = std::to_string(std::random_device{}()) + "-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        directory_ = fs::temp_directory_path() / ("cellnudge-output-file-" + name + "-" + unique);
        fs::create_directories(directory_);
        Put(InputPath(), Pattern(3 * kBlock, 1));
    }
    void TearDown() override { fs::remove_all(directory_); }

    std::string InputPath() const { return (directory_ / "input.map").string(); }
    std::string OutputPath() const { return (directory_ / "output.map").string(); }

    static void Put(const std::string& path, const Bytes& bytes)
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    static Bytes Get(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> chars{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        Bytes bytes(chars.size());
        std::transform(chars.begin(), chars.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
        return bytes;
    }

    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

private:
    fs::path directory_;
};

// Each thread writes every fourth block, and the last blocks are holes past
// the end: the committed file holds every byte where it belongs, zeros in
// the holes, and is exactly as long as the map, whichever way it is written
// (a new OUTPUT replaced, an existing longer one written directly).
TEST_F(OutputFileTest, WritesFromSeveralThreadsLandWhereTheyBelong)
{
    constexpr std::size_t kBlocks = 64;
    constexpr std::size_t kHoleBlocks = 4;
    constexpr std::size_t kThreads = 4;
    const Bytes map = Pattern((kBlocks - kHoleBlocks) * kBlock, 2);
    Bytes expected = map;
    expected.resize(kBlocks * kBlock);
    struct Row {
        const char* name;
        WriteMode mode;
        HoleWriting holes;
    };
    const Row rows[] = {
        {"new, replaced", WriteMode::Replace, HoleWriting::Nothing},
        {"written directly, holes punched", WriteMode::Direct, HoleWriting::Punched},
    };
    for (const Row& row : rows) {
        // An existing OUTPUT is longer than the map: the commit cuts it.
        fs::remove(OutputPath());
        if (row.mode == WriteMode::Direct) {
            Put(OutputPath(), Pattern((kBlocks + 8) * kBlock, 3));
        }
        platform::InputFile input(InputPath());
        platform::OutputTarget target(OutputPath(), input);
        OutputPlan plan;
        plan.mode = row.mode;
        plan.holes = row.holes;
        plan.reserve = row.mode == WriteMode::Direct ? Reservation::Whole : Reservation::None;
        plan.room = row.mode == WriteMode::Direct ? RoomCheck::BeyondHeldBlocks : RoomCheck::None;
        plan.writeBehind = true;
        {
            const std::unique_ptr<writing::OutputWriter> writer =
                writing::OpenWriter(target, plan, "cellnudge", expected.size(), NoNews);
            writing::OutputWriter& output = *writer;
            ASSERT_FALSE(output.Refusal()) << row.name;
            std::vector<std::thread> threads;
            for (std::size_t first = 0; first < kThreads; ++first) {
                threads.emplace_back([&, first] {
                    for (std::size_t block = first; block < kBlocks - kHoleBlocks; block += kThreads) {
                        output.Write(std::span{map}.subspan(block * kBlock, kBlock), block * kBlock);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            output.LeaveHole((kBlocks - kHoleBlocks) * kBlock, kHoleBlocks * kBlock);
            output.Commit(expected.size(), input);
        }
        EXPECT_TRUE(Get(OutputPath()) == expected) << row.name;
        EXPECT_EQ(Names(), (std::set<std::string>{"input.map", "output.map"})) << row.name;
    }
}

// A replacement that is let go of before its commit (a failed run), or that
// the system refuses (under Wine no file can carry another's permissions),
// leaves OUTPUT as it was and no temporary file beside it, whether OUTPUT
// existed or not; a committed one leaves only OUTPUT, with the new bytes.
TEST_F(OutputFileTest, AReplacementNeverCommittedLeavesNothingBehind)
{
    const Bytes old = Pattern(2 * kBlock, 4);
    const Bytes fresh = Pattern(kBlock, 5);
    for (const bool existing : {true, false}) {
        fs::remove(OutputPath());
        if (existing) {
            Put(OutputPath(), old);
        }
        const std::set<std::string> before = Names();
        platform::InputFile input(InputPath());
        platform::OutputTarget target(OutputPath(), input);
        // Where a new file cannot take the old one's permissions (Wine), the
        // policy never replaces an existing file: Wine's SetSecurityInfo on
        // the new file's handle may leave that handle unusable.
        if (existing && !target.Facts().newFileTakesPermissions) {
            continue;
        }
        OutputPlan plan;
        plan.mode = WriteMode::Replace;
        bool refused = false;
        {
            const std::unique_ptr<writing::OutputWriter> output =
                writing::OpenWriter(target, plan, "cellnudge", fresh.size(), NoNews);
            refused = output->Refusal().has_value();
            if (!refused) {
                output->Write(fresh, 0);
            }
        }
        EXPECT_EQ(Names(), before) << "existing: " << existing;
        if (existing) {
            EXPECT_TRUE(Get(OutputPath()) == old);
        }
        ASSERT_FALSE(refused) << "existing: " << existing;
        {
            const std::unique_ptr<writing::OutputWriter> output =
                writing::OpenWriter(target, plan, "cellnudge", fresh.size(), NoNews);
            output->Write(fresh, 0);
            output->Commit(fresh.size(), input);
        }
        EXPECT_EQ(Names(), (std::set<std::string>{"input.map", "output.map"})) << "existing: " << existing;
        EXPECT_TRUE(Get(OutputPath()) == fresh) << "existing: " << existing;
    }
}

// The registry's new file handed from owner to owner, as the driver's
// objects hand it on: only the last owner lets go of it, so the file that
// takes OUTPUT's place is the one written, and nothing else is left.
TEST_F(OutputFileTest, ANewFileMovedOnIsLetGoOfByItsLastOwnerAlone)
{
    const Bytes fresh = Pattern(kBlock, 6);
    platform::InputFile input(InputPath());
    platform::OutputTarget target(OutputPath(), input);
    writing::temporary::NewFile last;
    {
        writing::temporary::Created created =
            writing::temporary::Create(target, "cellnudge", platform::Purpose::NewOutput, Placement::RenameOver);
        ASSERT_FALSE(created.refusal);
        writing::temporary::NewFile middle(std::move(created.file));
        last = std::move(middle);
    }
    platform::WriteAt(last.File(), fresh, 0, OutputPath());
    EXPECT_FALSE(writing::temporary::PutInPlace(last, target, "cellnudge", Placement::RenameOver, [] {}).refusedRename);
    EXPECT_TRUE(Get(OutputPath()) == fresh);
    EXPECT_EQ(Names(), (std::set<std::string>{"input.map", "output.map"}));
}

// The one entry, from the look at OUTPUT to its commit, a row for each way
// a run may end: what it tells the run, and what OUTPUT and the names beside
// it are after. A replacement never says OUTPUT changes (only the rename
// changes it); one whose INPUT changed before the commit, or that is let go
// of uncommitted, leaves OUTPUT as it was and no name behind.
TEST_F(OutputFileTest, TheEntryTellsItsNewsAndLeavesOutputWholeAtEachEnd)
{
    using Kind = writing::OutputNews::Kind;
    enum class End { Committed, InputChanged, LetGo };
    const Bytes map = Pattern(3 * kBlock, 1);
    const Bytes old = Pattern(2 * kBlock, 7);
    const Bytes fresh = Pattern(3 * kBlock, 8);
    const JobTraits everyCell{false, false, false};
    const JobTraits copy{true, false, true};
    struct Row {
        const char* name;
        bool existing;
        bool inputIsOutput;
        JobTraits job;
        End end;
        /// Where the run is to fail: INPUT changed before the commit.
        bool fails;
        /// OUTPUT holds the new map after.
        bool newMap;
    };
    const Row rows[] = {
        {"new OUTPUT, committed", false, false, everyCell, End::Committed, false, true},
        {"existing OUTPUT, committed", true, false, everyCell, End::Committed, false, true},
        {"existing OUTPUT, INPUT changed before the commit", true, false, everyCell, End::InputChanged, true, false},
        {"new OUTPUT, INPUT changed before the commit", false, false, everyCell, End::InputChanged, true, false},
        {"existing OUTPUT, let go of uncommitted", true, false, everyCell, End::LetGo, false, false},
        {"INPUT as OUTPUT, no cell changes", false, true, copy, End::Committed, false, false},
    };
    for (const Row& row : rows) {
        fs::remove(OutputPath());
        Put(InputPath(), map);
        if (row.existing) {
            Put(OutputPath(), old);
        }
        const std::set<std::string> before = Names();
        std::vector<Kind> news;
        const writing::TellNews tell = [&news](const writing::OutputNews& told) { news.push_back(told.kind); };
        bool failed = false;
        bool replaced = true;
        {
            platform::InputFile input(InputPath());
            const std::string output = row.inputIsOutput ? InputPath() : OutputPath();
            writing::OpenedOutput opened = writing::OpenOutput(output, input, row.job, "cellnudge", map.size(), tell);
            // Under Wine an existing file is written directly (no new file
            // can carry its permissions): not a row of this table.
            replaced = opened.plan.mode == WriteMode::Replace || opened.plan.mode == WriteMode::Untouched;
            if (!replaced) {
                continue;
            }
            EXPECT_EQ(opened.file == nullptr, row.inputIsOutput) << row.name;
            if (opened.file && row.end != End::LetGo) {
                opened.file->Write(fresh, 0);
                if (row.end == End::InputChanged) {
                    Put(InputPath(), Pattern(3 * kBlock + 1, 9));
                }
                try {
                    writing::CommitOutput(opened, fresh.size(), input);
                } catch (const Failure& failure) {
                    failed = true;
                    EXPECT_EQ(failure.Code(), MakeErrorCode(ToolError::ChangedWhileRead)) << row.name;
                }
            }
        }
        EXPECT_EQ(failed, row.fails) << row.name;
        // A replacement changes nothing of OUTPUT itself: it is told only
        // the plan, and that OUTPUT holds the new map once it is in place.
        const std::vector<Kind> told =
            row.newMap ? std::vector<Kind>{Kind::Planned, Kind::HoldsNewMap} : std::vector<Kind>{Kind::Planned};
        EXPECT_EQ(news, told) << row.name;
        const std::set<std::string> after = Names();
        if (row.newMap) {
            EXPECT_TRUE(Get(OutputPath()) == fresh) << row.name;
            EXPECT_EQ(after, (std::set<std::string>{"input.map", "output.map"})) << row.name;
        } else {
            EXPECT_EQ(after, before) << row.name;
            if (row.existing) {
                EXPECT_TRUE(Get(OutputPath()) == old) << row.name;
            }
        }
        if (row.inputIsOutput) {
            EXPECT_TRUE(Get(InputPath()) == map) << row.name;
        }
    }
}

}  // namespace
}  // namespace cellnudge
