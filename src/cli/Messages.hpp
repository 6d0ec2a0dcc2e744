// SPDX-License-Identifier: MIT
// What the tools print on standard output (the usage text, the version line
// and the one fixed message for a failure) and the statuses they end with.
// What a person is told on standard error is worded by the notes.
#pragma once

#include <string>
#include <string_view>

namespace cellnudge {

/// Every line a tool prints on standard output ends so.
inline constexpr std::string_view kLineEnd = "\r\n";

/// The one message for every failure of a run, whatever failed, as the line
/// it is printed as.
inline constexpr std::string_view kFailureLine = "File open error.\r\n";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

/// The usage text; programName is the upper-case name of its first line.
inline std::string UsageText(std::string_view programName)
{
    std::string text = "USAGE: ";
    text += programName;
    text += " [OPTION] [INPUT] [OUTPUT] [PARAM1] [PARAM2]";
    text += kLineEnd;
    for (const std::string_view line : {
             "   -i: increase map cells by PARAM1",
             "   -m: increase PARAM1 cells by PARAM2",
             "   -iw: increase map cells by PARAM1 (map without header)",
             "   -mw: increase PARAM1 cells by PARAM2 (map without header)",
         }) {
        text += line;
        text += kLineEnd;
    }
    return text;
}

/// The line --version prints: the program's name as the notes give it, and
/// the version.
inline std::string VersionLine(std::string_view name, std::string_view version)
{
    std::string text(name);
    text += " ";
    text += version;
    text += kLineEnd;
    return text;
}

}  // namespace cellnudge
