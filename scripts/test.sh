#!/usr/bin/env bash
# Sets up, then builds and tests the release build (g++) and the address and
# undefined-behaviour sanitizer build (clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
cmake --workflow --preset release
cmake --workflow --preset sanitize
