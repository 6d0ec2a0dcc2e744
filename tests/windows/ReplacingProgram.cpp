// SPDX-License-Identifier: MIT
// cellnudge8 as the tests run it to reach the replacement under Wine: the
// shipped entry point, after the switch that only this one sets.
#include "cli/RunTool.hpp"
#include "platform/windows/ReplaceUnderWine.hpp"

#include <cstddef>

int wmain(int argc, wchar_t* argv[])
{
    cellnudge::platform::ReplaceExistingUnderWine();
    return cellnudge::RunTool(1, "CELLNUDGE8", {argv, static_cast<std::size_t>(argc)});
}
