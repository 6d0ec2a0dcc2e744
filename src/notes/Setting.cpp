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

enum class Switch { On, Off, Neither };

// A setting's value against the words that turn a switch on or off.
Switch SwitchOf(std::string_view value)
{
    for (const std::string_view on : {"1", "on", "yes", "true"}) {
        if (SameWord(value, on)) {
            return Switch::On;
        }
    }
    for (const std::string_view off : {"0", "off", "no", "false"}) {
        if (SameWord(value, off)) {
            return Switch::Off;
        }
    }
    return Switch::Neither;
}

}  // namespace

bool NotesWanted(bool standardErrorIsTerminal, const char* setting)
{
    if (setting != nullptr) {
        switch (SwitchOf(setting)) {
        case Switch::On:
            return true;
        case Switch::Off:
            return false;
        case Switch::Neither:
            break;
        }
    }
    return standardErrorIsTerminal;
}

StrictSetting StrictnessWanted(const char* setting)
{
    if (setting == nullptr || *setting == '\0') {
        return {};
    }
    switch (SwitchOf(setting)) {
    case Switch::On:
        return {Strictness::Strict, true};
    case Switch::Off:
        return {Strictness::Lenient, true};
    case Switch::Neither:
        break;
    }
    return {Strictness::Strict, false};
}

}  // namespace cellnudge
