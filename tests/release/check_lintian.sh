#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb with CPack and runs lintian on it at its default level: no
# error and no warning may be left. The informational and pedantic tags are
# printed for the record; they do not fail the check.
# Usage: check_lintian.sh BUILD_DIR SCRATCH_DIR
# Exits 77 (skipped) where lintian is not installed.
set -euo pipefail
build=$1 scratch=$2

if ! command -v lintian >/dev/null; then
  echo "skipped: lintian is not installed (scripts/packages.d/release.txt lists it)"
  exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  exit 1
}
debs=("$scratch"/*.deb)
[ -f "${debs[0]}" ] || { echo "cpack made no .deb" >&2; exit 1; }

# lintian warns on its standard error that it runs as root; only its tags count.
tags=$(lintian --fail-on none "${debs[0]}" 2>/dev/null)
if [ -n "$tags" ]; then
  echo "lintian on $(basename "${debs[0]}"):" >&2
  printf '%s\n' "$tags" >&2
  exit 1
fi
echo "lintian: no errors, no warnings on $(basename "${debs[0]}")"
echo "informational and pedantic tags left:"
lintian --fail-on none -I --pedantic "${debs[0]}" 2>/dev/null | sed 's/^/  /'
