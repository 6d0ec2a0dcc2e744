// SPDX-License-Identifier: MIT
// cellnudge: maps of 16-bit little-endian cells.
#include "cli/RunTool.hpp"

#ifdef _WIN32
// Windows gives wmain the arguments as it holds them, in UTF-16.
int wmain(int argc, wchar_t* argv[])
#else
int main(int argc, char* argv[])
#endif
{
    return cellnudge::RunTool(2, "CELLNUDGE", {argv, static_cast<std::size_t>(argc)});
}
