// SPDX-License-Identifier: MIT
// How many block workers a run has: the processors it may use and the
// setting that a person may give.
#pragma once

namespace cellnudge {

/// The environment variable that sets the number of workers: a decimal
/// number from 1 to kMostWorkers.
inline constexpr const char* kWorkersVariable = "CELLNUDGE_WORKERS";

/// The most workers a run may be given: each holds one block, so memory
/// stays small at any setting.
inline constexpr unsigned kMostWorkers = 8;

/// How many workers a run has unless told otherwise: a third gained nothing
/// measurable (docs/performance.md).
inline constexpr unsigned kDefaultWorkers = 2;

/// The number of workers for a run, and whether the setting was a value
/// that is none of 1 to kMostWorkers (a person is then told which was used).
struct WorkerCount {
    unsigned workers = 1;
    bool settingInvalid = false;
};

/// The workers for the processors the process may run on and the setting
/// (null or empty where there is none): the setting where it is a decimal
/// number from 1 to kMostWorkers, else min(kDefaultWorkers, processors).
WorkerCount WorkersFor(unsigned processors, const char* setting);

}  // namespace cellnudge
