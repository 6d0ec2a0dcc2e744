// SPDX-License-Identifier: MIT
// cellnudge: maps of 16-bit little-endian cells.
#include "cli/RunTool.hpp"

int main(int argc, char* argv[])
{
    return cellnudge::RunTool(2, "CELLNUDGE", {argv, static_cast<std::size_t>(argc)});
}
