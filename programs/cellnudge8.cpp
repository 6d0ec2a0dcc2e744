// SPDX-License-Identifier: MIT
// cellnudge8: maps of 8-bit cells.
#include "cli/RunTool.hpp"

#ifdef _WIN32
// Windows gives wmain the arguments as it holds them, in UTF-16.
int wmain(int argc, wchar_t* argv[])
#else
int main(int argc, char* argv[])
#endif
{
    return cellnudge::RunTool(1, "CELLNUDGE8", {argv, static_cast<std::size_t>(argc)});
}
