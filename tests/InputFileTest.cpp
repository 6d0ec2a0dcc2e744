// SPDX-License-Identifier: MIT
// INPUT read at offsets from several threads at once gives each thread the
// bytes at its own offsets, a short read at the end and nothing past it, and
// leaves the position that reads in order where it was.
#include "platform/Platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace cellnudge {
namespace {

// Every 8-byte word holds its own offset, so a read at the wrong place, or
// one thread's bytes in another's buffer, shows.
std::byte ByteAt(std::uint64_t offset)
{
    const std::uint64_t word = offset / 8;
    return static_cast<std::byte>(word >> (8 * (offset % 8)));
}

class InputFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = std::filesystem::temp_directory_path() /
                ("cellnudge-input-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::vector<char> bytes(kLength);
        for (std::uint64_t offset = 0; offset < kLength; ++offset) {
            bytes[offset] = static_cast<char>(ByteAt(offset));
        }
        std::ofstream(path_, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void TearDown() override { std::filesystem::remove(path_); }

    static constexpr std::uint64_t kLength = std::uint64_t{6} << 20;
    std::filesystem::path path_;
};

TEST_F(InputFileTest, ReadsAtOffsetsFromSeveralThreadsAtOnce)
{
    platform::InputFile input(path_.string());
    constexpr unsigned kThreads = 8;
    constexpr std::size_t kPiece = 64 << 10;
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            std::vector<std::byte> buffer(kPiece);
            // Interleaved pieces, each thread its own, read twice over.
            for (int round = 0; round < 2; ++round) {
                for (std::uint64_t offset = thread * kPiece; offset < kLength; offset += kThreads * kPiece) {
                    const std::size_t count = input.ReadAt(buffer, offset + 3);
                    const std::size_t expected =
                        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, kLength - offset - 3));
                    if (count != expected) {
                        ++wrong;
                        continue;
                    }
                    for (std::size_t at = 0; at < count; ++at) {
                        if (buffer[at] != ByteAt(offset + 3 + at)) {
                            ++wrong;
                            break;
                        }
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0U);
}

TEST_F(InputFileTest, EndsShortAtTheEndAndLeavesTheOrderedPosition)
{
    platform::InputFile input(path_.string());
    std::vector<std::byte> first(100);
    ASSERT_EQ(input.ReadSome(first), first.size());
    std::vector<std::byte> buffer(4096);
    // (offset, bytes it gives)
    const std::vector<std::pair<std::uint64_t, std::size_t>> rows = {
        {kLength - 10, 10}, {kLength, 0}, {kLength + 4096, 0}, {0, 4096}};
    for (const auto& [offset, count] : rows) {
        EXPECT_EQ(input.ReadAt(buffer, offset), count) << offset;
        if (count > 0) {
            EXPECT_EQ(buffer[0], ByteAt(offset)) << offset;
            EXPECT_EQ(buffer[count - 1], ByteAt(offset + count - 1)) << offset;
        }
    }
    std::vector<std::byte> next(8);
    ASSERT_EQ(input.ReadSome(next), next.size());
    for (std::size_t at = 0; at < next.size(); ++at) {
        EXPECT_EQ(next[at], ByteAt(first.size() + at)) << at;
    }
}

}  // namespace
}  // namespace cellnudge
