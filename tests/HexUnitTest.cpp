// SPDX-License-Identifier: MIT
#include "parse/HexUnit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Row {
    std::string text;
    std::int32_t expected;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << '"' << row.text << '"';
}

class ParamToIntTest : public testing::TestWithParam<Row> {};

TEST_P(ParamToIntTest, GivesTheValueOfTheText)
{
    EXPECT_EQ(hexunit::ParamToInt(GetParam().text), GetParam().expected);
}

constexpr std::int32_t kMinimum = INT32_MIN;

// clang-format off
INSTANTIATE_TEST_SUITE_P(DecimalAndPrefixedHex, ParamToIntTest, testing::Values(
    Row{"", 0},
    Row{"12", 12},
    Row{"-12", -12},
    Row{"+7", 7},
    Row{" 42", 42},
    Row{"   42", 42},
    Row{"42 ", 42},
    Row{"12x", 12},
    Row{"-12x", 12},
    Row{"12.5", 12},
    Row{"1e3", 1},
    Row{"010", 10},
    Row{"0", 0},
    Row{"-0", 0},
    Row{"0x1F", 31},
    Row{"0X1f", 31},
    Row{"x1F", 31},
    Row{"X1f", 31},
    Row{"$1f", 31},
    Row{"-$10", -16},
    Row{"-x10", -16},
    Row{"-0x10", -16},
    Row{"+$10", 16},
    Row{"$FFFFFFFF", -1},
    Row{"$80000000", kMinimum},
    Row{"2147483647", 2147483647},
    Row{"2147483648", kMinimum},
    Row{"-2147483648", kMinimum},
    Row{"-2147483647", -2147483647},
    Row{"4294967295", 429496729},
    Row{"-1", -1},
    // Ten digits are taken only while the first nine are at most 214748364.
    Row{"2147483649", -2147483647},
    Row{"2147483650", 214748365},
    Row{"-2147483650", 214748365},
    Row{"9999999999", 999999999},
    Row{"12345678901", 1234567890},
    Row{"000000000012", 12},
    Row{"$FFFFFFFFF", -1},
    Row{"$10000000F", 268435456},
    Row{"$1FFFFFFFF", 536870911},
    Row{"--5", 0},
    Row{"+-5", 0},
    Row{"-+5", 0},
    Row{"-", 0},
    Row{"+", 0},
    Row{"$", 0},
    Row{"0x", 0},
    Row{"x", 0},
    Row{"-0x", 0},
    Row{"0xG", 0},
    Row{"$$1", 0},
    Row{"0x0x1", 0},
    Row{"    ", 0},
    Row{"\t42", 0},
    Row{"- 5", 0},
    Row{"5-", 5},
    Row{"-5 ", 5},
    Row{"\xff" "5", 0},
    Row{"5\xff", 5},
    Row{" H1F", 0}
));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(HForm, ParamToIntTest, testing::Values(
    Row{"H1F", 31},
    Row{"h1f", 31},
    Row{"H1f", 31},
    Row{"HFFFFFFFF", -1},
    Row{"hffffffff", -1},
    Row{"H7FFFFFFF", 2147483647},
    Row{"H80000000", kMinimum},
    Row{"H00000010", 16},
    Row{"H0", 0},
    Row{"H", 0},
    Row{"h", 0},
    Row{"H123456789", 0},
    Row{"H000000001", 0},
    Row{"HG1", 0},
    Row{"H1G", 0},
    Row{"H1 ", 0},
    Row{"H 1", 0},
    Row{"H-1", 0},
    Row{"H+1", 0},
    Row{"H0x1", 0},
    Row{"H$1", 0},
    Row{"HH1", 0},
    Row{"H\t1", 0}
));
// clang-format on

TEST(HexStrToInt, TakesOneToEightDigitsAndNothingElse)
{
    EXPECT_EQ(hexunit::HexStrToInt(""), 0);
    EXPECT_EQ(hexunit::HexStrToInt("a"), 10);
    EXPECT_EQ(hexunit::HexStrToInt("12345678"), 0x12345678);
    EXPECT_EQ(hexunit::HexStrToInt("123456789"), 0);
    EXPECT_EQ(hexunit::HexStrToInt("fFfFfFfE"), -2);
    EXPECT_EQ(hexunit::HexStrToInt("12 4"), 0);
}

TEST(DecStrToInt, ReadsTheGeneralFormOnly)
{
    // The letter belongs to ParamToInt; here it is a stray character.
    EXPECT_EQ(hexunit::DecStrToInt("H1F"), 0);
    EXPECT_EQ(hexunit::DecStrToInt("  -0x7fffffff"), -2147483647);
    EXPECT_EQ(hexunit::DecStrToInt("  -0x7fffffffz"), 2147483647);
}

// Whether a text is wholly a number that its value stands for: what a note
// to a person is made from. The value is ParamToInt's in every row.
TEST(ReadParam, TellsWhetherTheTextWasWhollyANumber)
{
    struct Reading {
        std::string text;
        std::int32_t value;
        bool wellFormed;
    };
    for (const Reading& row : {
             Reading{"12", 12, true},
             Reading{"-12", -12, true},
             Reading{"+7", 7, true},
             Reading{"   42", 42, true},
             Reading{"010", 10, true},
             Reading{"-0", 0, true},
             Reading{"0x1F", 31, true},
             Reading{"x1F", 31, true},
             Reading{"-$10", -16, true},
             Reading{"$FFFFFFFF", -1, true},
             Reading{"-$80000000", kMinimum, true},
             Reading{"$000000001", 1, true},
             Reading{"2147483647", 2147483647, true},
             Reading{"-2147483648", kMinimum, true},
             Reading{"H1F", 31, true},
             Reading{"hFFFFFFFF", -1, true},
             // Stopped early, keeping the digits read so far.
             Reading{"12.5", 12, false},
             Reading{"-5x", 5, false},
             Reading{"1OO", 1, false},
             Reading{"1e3", 1, false},
             Reading{"42 ", 42, false},
             Reading{"4294967295", 429496729, false},
             Reading{"$123456789", 0x12345678, false},
             // Wholly digits, but a number that 32 bits do not hold so.
             Reading{"2147483648", kMinimum, false},
             Reading{"-2147483649", 2147483647, false},
             Reading{"-$80000001", 2147483647, false},
             Reading{"-$FFFFFFFF", 1, false},
             // No digits at all.
             Reading{"", 0, false},
             Reading{"-", 0, false},
             Reading{"$", 0, false},
             Reading{"0x", 0, false},
             Reading{"abc", 0, false},
             Reading{"H", 0, false},
             Reading{"H123456789", 0, false},
             Reading{"H1G", 0, false},
             Reading{"H 1", 0, false},
         }) {
        const hexunit::Reading reading = hexunit::ReadParam(row.text);
        EXPECT_EQ(reading.value, row.value) << '"' << row.text << '"';
        EXPECT_EQ(reading.value, hexunit::ParamToInt(row.text)) << '"' << row.text << '"';
        EXPECT_EQ(reading.wellFormed, row.wellFormed) << '"' << row.text << '"';
    }
}

}  // namespace
