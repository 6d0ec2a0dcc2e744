// SPDX-License-Identifier: MIT
// A run started with the wide command line that Windows gives: each
// argument as WTF-8, so that a name keeps every UTF-16 unit it was given.
#include "RunTool.hpp"

#include "Messages.hpp"
#include "platform/Platform.hpp"

#include <new>
#include <string>
#include <vector>

namespace cellnudge {

#ifdef _WIN32
int RunTool(unsigned cellWidth, std::string_view programName, std::span<wchar_t* const> args)
{
    std::vector<std::string> texts;
    std::vector<char*> narrow;
    try {
        for (const wchar_t* argument : args) {
            texts.push_back(platform::ArgumentText(argument));
        }
        for (std::string& text : texts) {
            narrow.push_back(text.data());
        }
    } catch (const std::bad_alloc&) {
        platform::WriteStandardOutput(kFailureLine);
        return kExitFailure;
    }
    return RunTool(cellWidth, programName, narrow);
}
#endif

}  // namespace cellnudge
