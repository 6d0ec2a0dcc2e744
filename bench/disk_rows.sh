#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rows of bench/compare.sh that time the programs paired with their floor
# in one run (bench/paired.py: round after round, medians): a dense 512 MiB
# map on the disk next to the durable floor (dd flushing a new file, then
# mv), on a tmpfs next to dd + mv, and both again pinned to 2 processors
# next to the build before read-ahead, where one is given.
#
#   bench/disk_rows.sh DISK_DIR TMPFS_DIR RESULTS BIN RUNS [BEFORE_BIN]
#
# DISK_DIR lies on the disk (this machine's /work is ext4), TMPFS_DIR on a
# tmpfs; each gets two 512 MiB maps, removed after. BEFORE_BIN is a build
# directory of the version to compare with (e.g. built from the commit
# before read-ahead with `cmake --preset tools`). RESULTS gets the rows as
# compare.sh reads them.
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"
disk="$1" memory="$2" results="$3" bin="$4" runs="$5" before="${6:-}"

make_maps() {
    python3 - "$1" <<'PY'
import random, sys

random.seed(20261224)
block = bytes(random.choice(b"\x00\x01\x02\x03\x07\x0b\xff") for _ in range(1 << 20))
side = 16383
with open(sys.argv[1] + "/headerless-512m.map", "wb") as handle:
    for _ in range(512):
        handle.write(block)
with open(sys.argv[1] + "/headered-16383.map", "wb") as handle:
    handle.write(side.to_bytes(2, "little") * 2)
    whole, rest = divmod(side * side * 2, len(block))
    for _ in range(whole):
        handle.write(block)
    handle.write(block[:rest])
PY
    cat "$1"/*.map >/dev/null
}

runs_of() {
    for run in "-i headered-16383.map out.map 1" "-m headered-16383.map out.map 1 7" \
        "-iw headerless-512m.map out.map 1" "-mw headerless-512m.map out.map 1 7"; do
        echo "$run"
    done
}

# rows WHERE PIN FLOOR LABEL TARGET: every option of both programs next to FLOOR.
rows() {
    local where="$1" pin="$2" floor="$3" label="$4" target="$5"
    cd "$where"
    for program in cellnudge cellnudge8; do
        while read -r run; do
            read -r option input _ <<<"$run"
            local commands=("$pin${floor//INPUT/$input}")
            [[ -n $before ]] && commands+=("$pin$before/$program $run")
            commands+=("$pin$bin/$program $run")
            echo "== $program $option, $label" >&2
            python3 "$here/paired.py" --runs "$runs" --tsv "$results" --label "$program $option, 512 MiB, $label" \
                --target "$target" "${commands[@]}"
        done < <(runs_of)
    done
}

durable='dd if=INPUT of=out.new bs=1M conv=fdatasync status=none \&\& mv out.new out.map'
plain='dd if=INPUT of=out.new bs=1M status=none \&\& mv out.new out.map'
make_maps "$disk"
make_maps "$memory"
trap 'rm -f "$disk"/*.map "$memory"/*.map' EXIT
rows "$disk" "" "${durable//\\/}" "disk" "≤ 0.80 × durable dd"
rows "$memory" "" "${plain//\\/}" "tmpfs" "≤ 1.05 × dd + mv"
if [[ -n $before ]]; then
    rows "$disk" "taskset -c 0,1 " "${durable//\\/}" "disk, 2 processors" "≤ 1 × before"
    rows "$memory" "taskset -c 0,1 " "${plain//\\/}" "tmpfs, 2 processors" "≤ 1 × before"
fi
