// SPDX-License-Identifier: MIT
// cellnudge8: maps of 8-bit cells.
#include "cli/RunTool.hpp"

int main(int argc, char* argv[])
{
    return cellnudge::RunTool(1, "CELLNUDGE8", {argv, static_cast<std::size_t>(argc)});
}
