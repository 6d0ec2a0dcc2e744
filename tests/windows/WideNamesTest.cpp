// SPDX-License-Identifier: MIT
// Names carried in WTF-8 inside the Windows seam come back as the very UTF-16
// units Windows gave: a pair as its character, an unpaired surrogate as
// itself; what no WTF-8 writer makes is refused, never guessed at.
#include "platform/windows/Windows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace cellnudge::platform {
namespace {

std::optional<std::wstring> Widened(const std::string& text)
{
    std::wstring wide(text.size() + 1, L'\0');
    const std::optional<std::size_t> length = WidenInto(text, wide);
    if (!length) {
        return std::nullopt;
    }
    wide.resize(*length);
    return wide;
}

TEST(WideNamesTest, WtfEightStandsForItsUnitsAndNothingElse)
{
    struct Row {
        const char* label;
        std::string text;
        std::optional<std::wstring> units;
    };
    const std::vector<Row> rows = {
        {"ascii", "out.map", L"out.map"},
        {"two and three bytes", "caf\xc3\xa9 \xe5\x9c\xb0", L"caf\u00e9 \u5730"},
        {"a pair as one character", "\xf0\x9f\x97\xba", std::wstring{L'\xd83d', L'\xddfa'}},
        {"a lone lead surrogate", "a\xed\xa0\x80z", std::wstring{L'a', L'\xd800', L'z'}},
        {"a lone trail surrogate", "\xed\xb0\x80", std::wstring{L'\xdc00'}},
        {"a trail then a lead", "\xed\xb0\x80\xed\xa0\x80", std::wstring{L'\xdc00', L'\xd800'}},
        {"a pair spelt apart", "\xed\xa0\xbd\xed\xb7\xba", std::nullopt},
        {"an overlong slash", "\xc0\xaf", std::nullopt},
        {"an overlong three bytes", "\xe0\x80\xaf", std::nullopt},
        {"past U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
        {"a stray continuation", "\x80", std::nullopt},
        {"cut short", "\xe5\x9c", std::nullopt},
        {"a byte no UTF-8 has", "\xff", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Widened(row.text), row.units) << row.label;
    }
    // No room for the units: refused, not cut.
    std::wstring small(2, L'\0');
    EXPECT_EQ(WidenInto("abc", small), std::nullopt);
    std::string narrow(3, '\0');
    EXPECT_EQ(NarrowInto(L"\u5730", narrow), std::optional<std::size_t>{3});
    EXPECT_EQ(NarrowInto(L"\u5730a", narrow), std::nullopt);
}

TEST(WideNamesTest, AnyUnitsComeBackAsTheyWere)
{
    // Units drawn mostly from around the surrogates, so that pairs, lone
    // halves and their neighbours meet in every order.
    std::mt19937 random(36);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<unsigned> within(0, 0x3ff);
    for (int round = 0; round < 2000; ++round) {
        std::wstring units;
        for (int index = 0; index < 12; ++index) {
            const int kind = pick(random);
            const unsigned unit = kind < 4   ? 0xd800 + within(random)
                                  : kind < 8 ? 0xdc00 + within(random)
                                             : (kind == 8 ? 0x20 : 0xe000) + within(random);
            units += static_cast<wchar_t>(unit);
        }
        const std::string text = Narrow(units);
        EXPECT_EQ(Widened(text), std::optional<std::wstring>{units}) << round;
    }
}

}  // namespace
}  // namespace cellnudge::platform
