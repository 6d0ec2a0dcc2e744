// SPDX-License-Identifier: MIT
#include "Setting.hpp"

#include "Text.hpp"

#include <algorithm>
#include <string_view>

namespace cellnudge {
namespace {

bool SameWord(std::string_view text, std::string_view word)
{
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) { return LowerCaseLetter(a) == b; });
}

}  // namespace

bool NotesWanted(bool standardErrorIsTerminal, const char* setting)
{
    if (setting != nullptr) {
        const std::string_view value(setting);
        for (const std::string_view on : {"1", "on", "yes", "true"}) {
            if (SameWord(value, on)) {
                return true;
            }
        }
        for (const std::string_view off : {"0", "off", "no", "false"}) {
            if (SameWord(value, off)) {
                return false;
            }
        }
    }
    return standardErrorIsTerminal;
}

}  // namespace cellnudge
