#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the .deb with CPack, unpacks it into a scratch root and runs the
# programs installed there through a few end-to-end cases, so that a broken
# install rule fails here.
# Usage: check_package.sh BUILD_DIR SCRATCH_DIR TEST_CLI VERSION
set -euo pipefail
build=$1 scratch=$2 test_cli=$3 version=$4

rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  exit 1
}
deb=$scratch/packages/cellnudge_${version}_amd64.deb
[ -f "$deb" ] || { echo "no package $deb" >&2; ls -l "$scratch/packages" >&2; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/cellnudge usr/bin/cellnudge8 usr/share/man/man1/cellnudge.1.gz usr/share/man/man1/cellnudge8.1.gz; do
  [ -f "$root/$file" ] || { echo "the package lacks /$file" >&2; dpkg-deb -c "$deb" >&2; exit 1; }
done
[ -x "$root/usr/bin/cellnudge" ] && [ -x "$root/usr/bin/cellnudge8" ]
for program in cellnudge cellnudge8; do
  "$(dirname "$0")/check_manual.sh" "$root/usr/share/man/man1/$program.1.gz" "$program" "$version"
done

# Usage and version, one case of each option (and the copy), same file, and a failure.
python3 "$test_cli" --cellnudge "$root/usr/bin/cellnudge" --cellnudge8 "$root/usr/bin/cellnudge8" \
  -k UsageTest -k test_options -k test_same_file_is_rewritten -k test_missing_input_creates_no_output
