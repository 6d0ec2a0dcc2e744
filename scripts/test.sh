#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, then builds and tests every configuration: each workflow preset
# below configures, builds and runs its CTest suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

workflows=(
  release   # g++, optimised: unit and end-to-end tests
  sanitize  # clang++ with address and undefined-behaviour sanitizers
  fuzz      # libFuzzer: the parameter parser and a whole run in memory
  windows   # MinGW-w64 cross-build, end-to-end tests under Wine
)
for workflow in "${workflows[@]}"; do
  echo "=== workflow: $workflow"
  cmake --workflow --preset "$workflow"
done
