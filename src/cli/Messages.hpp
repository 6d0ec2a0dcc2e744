// SPDX-License-Identifier: MIT
// Every text the tools print and every status they end with.
#pragma once

#include <string_view>

namespace cellnudge {

/// Every line a tool prints ends so.
inline constexpr std::string_view kLineEnd = "\r\n";

/// The one message for every failure of a run, whatever failed, as the line
/// it is printed as.
inline constexpr std::string_view kFailureLine = "File open error.\r\n";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace cellnudge
