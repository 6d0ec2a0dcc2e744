#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds a .deb or an .rpm with CPack, unpacks it into a scratch root and runs
# the programs installed there through a few end-to-end cases, so that a
# broken install rule fails here.
# Usage: check_package.sh DEB|RPM BUILD_DIR SCRATCH_DIR TEST_CLI VERSION
set -euo pipefail
generator=$1 build=$2 scratch=$3 test_cli=$4 version=$5

rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -G "$generator" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log" >&2
  exit 1
}
case $generator in
  DEB) package=$scratch/packages/cellnudge_${version}_amd64.deb ;;
  RPM) package=$scratch/packages/cellnudge-${version}-1.x86_64.rpm ;;
  *) echo "no such generator: $generator" >&2; exit 2 ;;
esac
[ -f "$package" ] || { echo "no package $package" >&2; ls -l "$scratch/packages" >&2; exit 1; }
echo "package: $(basename "$package"), $(stat -c %s "$package") bytes"

# The package holds exactly these files (its own directories aside).
expected="/usr/bin/cellnudge
/usr/bin/cellnudge8
/usr/share/doc/cellnudge/changelog.gz
/usr/share/doc/cellnudge/copyright
/usr/share/man/man1/cellnudge.1.gz
/usr/share/man/man1/cellnudge8.1.gz"
root=$scratch/root
mkdir -p "$root"
case $generator in
  DEB)
    listed=$(dpkg-deb -c "$package" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
    dpkg-deb -x "$package" "$root"
    ;;
  RPM)
    # The RPM must not claim the system's own directories either.
    listed=$(rpm -qpl "$package" | grep -vx /usr/share/doc/cellnudge | sort)
    rpm2cpio "$package" | (cd "$root" && cpio -idm --quiet)
    ;;
esac
if [ "$listed" != "$expected" ]; then
  echo "$(basename "$package") lists:" >&2
  printf '%s\n' "$listed" >&2
  echo "where it should list:" >&2
  printf '%s\n' "$expected" >&2
  exit 1
fi
[ -x "$root/usr/bin/cellnudge" ] && [ -x "$root/usr/bin/cellnudge8" ]
grep -q '^License: Expat$' "$root/usr/share/doc/cellnudge/copyright"
gzip -dc "$root/usr/share/doc/cellnudge/changelog.gz" | grep -q "^cellnudge ($version) "
for program in cellnudge cellnudge8; do
  "$(dirname "$0")/check_manual.sh" "$root/usr/share/man/man1/$program.1.gz" "$program" "$version"
done

# Usage and version, one case of each option (and the copy), same file, and a failure.
# The suite imports what it shares from tests/lib.
PYTHONPATH="$(dirname "$test_cli")/../lib${PYTHONPATH:+:$PYTHONPATH}" \
  python3 "$test_cli" --cellnudge "$root/usr/bin/cellnudge" --cellnudge8 "$root/usr/bin/cellnudge8" \
  -k UsageTest -k test_options -k test_same_file_is_rewritten -k test_missing_input_creates_no_output
