#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, then builds and tests every configuration: each workflow preset
# below configures, builds and runs its CTest suite. Then, as users and
# packagers build it: the plain build (no preset, CMake's default generator)
# is built, installed and run; and the release suite runs again from a copy
# of the checkout inside a directory only its owner may enter.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# The cross-builds' libacl and libattr, from the targets' own packages.
scripts/cross-sysroot.sh i386 s390x

workflows=(
  release   # g++, optimised: unit and end-to-end tests
  baseline  # g++, the POSIX baseline alone: every call beyond POSIX switched off
  sanitize  # clang++ with address and undefined-behaviour sanitizers
  fuzz      # libFuzzer: the parameter parser and a whole run in memory
  windows   # MinGW-w64 cross-build, end-to-end tests under Wine
  i386      # 32-bit x86 cross-build, unit and end-to-end tests run natively
  s390x     # big-endian s390x cross-build, unit and end-to-end tests under qemu-user
)
for workflow in "${workflows[@]}"; do
  echo "=== workflow: $workflow"
  cmake --workflow --preset "$workflow"
done

echo "=== the seam compiles for i386 with a native build's flags"
# Its own check of off_t's size holds without the build's definitions.
tests/release/check_seam_offsets.py build/release i686-linux-gnu-g++

echo "=== a configure for FreeBSD and for macOS takes the POSIX baseline"
# This machine's compiler and headers stand in for theirs: what is checked is
# that the configure picks the baseline and that the baseline builds.
for system in FreeBSD Darwin; do
  as="build/as-$system"
  rm -rf "$as"
  cmake -S . -B "$as" -G Ninja -DCMAKE_SYSTEM_NAME="$system" -DBUILD_TESTING=OFF | tee "$as.log"
  grep -q "the seam uses: none: the POSIX baseline alone" "$as.log"
  cmake --build "$as"
done

echo "=== the plain build: cmake -S . -B b && cmake --build b && cmake --install b"
plain=build/plain
rm -rf "$plain"
cmake -S . -B "$plain/build"
cmake --build "$plain/build"
cmake --install "$plain/build" --prefix "$plain/installed"
cmake --install build/release --prefix "$plain/from-preset"
# The same tree as the preset's, and the same pages and documents in it.
diff <(cd "$plain/installed" && find . | sort) <(cd "$plain/from-preset" && find . | sort)
diff -r "$plain/installed/share" "$plain/from-preset/share"
"$plain/installed/bin/cellnudge" -i examples/terrain.map "$plain/nudged.map" 1
build/release/cellnudge -i examples/terrain.map "$plain/nudged-by-preset.map" 1
cmp "$plain/nudged.map" "$plain/nudged-by-preset.map"
if cmp -s "$plain/nudged.map" examples/terrain.map; then
  echo "the installed cellnudge changed no cell" >&2
  exit 1
fi
echo "the plain build installs the preset's tree, and its cellnudge runs"

echo "=== workflow: release, from a copy of the checkout in a 0700 directory"
# Nothing of the checkout's parents is then reachable by the users that the
# suites drop to. The copy is the work tree as it stands, less its builds.
private=build/private
rm -rf "$private"
mkdir -p build
mkdir -m 700 "$private"
mkdir "$private/cellnudge"
tar -c --exclude=./build . | tar -x -C "$private/cellnudge"
(cd "$private/cellnudge" && cmake --workflow --preset release)

# Every test skipped, and every case a suite skipped, with its reason: the
# summaries above count them only.
scripts/skipped_tests.py "${workflows[@]/#/build/}" "$private/cellnudge/build/release"
rm -rf "$private"
