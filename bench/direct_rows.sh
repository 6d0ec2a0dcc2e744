#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What writing the new map first costs a direct write, on a dense 512 MiB
# map on the disk, timed paired in one run (bench/paired.py): OUTPUT
# written as the map is read (the temporary directory names nothing, and
# OUTPUT's directory takes no new file, so nothing can be written first),
# next to the same run with the new map written first in a temporary
# directory on the disk and on a tmpfs. OUTPUT is the runner's file in
# root's directory, so each run is made as uid 65534. Run as root; prints a
# markdown table.
#
#   bench/direct_rows.sh DISK_DIR TMPFS_DIR BIN RUNS
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"
disk="$1" memory="$2" bin="$3" runs="$4"
table="$(mktemp)"
work="$disk/direct-bench"
rm -rf "$work"
mkdir -p "$work/kept" "$work/tmp" "$memory/direct-bench-tmp"
chmod 755 "$work" "$work/kept"
chmod 1777 "$work/tmp" "$memory/direct-bench-tmp"
trap 'rm -rf "$work" "$memory/direct-bench-tmp" "$table"' EXIT

python3 - "$work/in.map" <<'PY'
import random, sys

random.seed(20261226)
block = bytes(random.choice(b"\x00\x01\x02\x03\x07\x0b\xff") for _ in range(1 << 20))
with open(sys.argv[1], "wb") as handle:
    for _ in range(512):
        handle.write(block)
PY
chmod 644 "$work/in.map"
cat "$work/in.map" >/dev/null
# The programs where uid 65534 can reach them.
cp "$bin/cellnudge" "$bin/cellnudge8" "$work/"
chmod 755 "$work/cellnudge" "$work/cellnudge8"

cd "$work"
prepare='printf "old map\n" > kept/out.map && chown 65534:65534 kept/out.map'
as_runner='setpriv --reuid 65534 --regid 65534 --clear-groups'
for program in ${CELLNUDGE_BENCH_PROGRAMS:-cellnudge cellnudge8}; do
    for option in ${CELLNUDGE_BENCH_OPTIONS:--iw -mw}; do
        params="1"
        [[ $option == -mw ]] && params="1 7"
        run="./$program $option in.map kept/out.map $params"
        python3 "$here/paired.py" --runs "$runs" --output none --prepare "$prepare" --markdown "$table" \
            --label "$program $option, disk" --target "the cost of writing first" \
            "TMPDIR=/nonexistent $as_runner $run" \
            "TMPDIR=$work/tmp $as_runner $run" \
            "TMPDIR=$memory/direct-bench-tmp $as_runner $run"
    done
done

echo "| Case | Command | Median | Ratio to written as read | Ratio to the row before | |"
echo "|---|---|---:|---:|---:|---|"
sed -e "s#$work/tmp#disk/tmp#g" -e "s#$memory/direct-bench-tmp#tmpfs/tmp#g" -e "s#$as_runner ##g" "$table"
