#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rows of bench/compare.sh that time the programs paired with their floor
# in one run (bench/paired.py: round after round, medians and spreads), on a
# dense 512 MiB map: every option of both programs on the disk next to the
# durable floor (dd flushing a new file, then mv), from the page cache of the
# disk to a tmpfs and from a tmpfs to a tmpfs next to dd + mv; the same
# pinned to 2 processors next to an earlier build, where one is given; and 1,
# 2, 3 and 4 workers in each place; and in each place the floor's write alone
# and its read alone, the bounds. Prints a markdown table. bench/memory_rows.sh
# times the in-memory rows with the CPU time of each, bench/small_rows.sh
# small maps.
#
#   bench/disk_rows.sh DISK_DIR TMPFS_DIR RESULTS BIN RUNS [BEFORE_BIN]
#
# DISK_DIR lies on the disk (this machine's /work is ext4), TMPFS_DIR on a
# tmpfs; each gets two 512 MiB maps, removed after. BEFORE_BIN is a build
# directory of the version to compare with (built with `cmake --preset
# tools`). RESULTS gets the rows as compare.sh reads them.
# CELLNUDGE_BENCH_PARTS (default "options pinned workers bounds memory") chooses
# the parts that run.
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"
disk="$1" memory="$2" results="$3" bin="$4" runs="$5" before="${6:-}"
parts="${CELLNUDGE_BENCH_PARTS:-options pinned workers bounds memory}"
table="$(mktemp)"

# make_maps DIR: the two dense 512 MiB maps, read once into the page cache.
# shellcheck source=bench/dense_maps.sh
. "$here/dense_maps.sh"

runs_of() {
    for run in "-i headered-16383.map out.map 1" "-m headered-16383.map out.map 1 7" \
        "-iw headerless-512m.map out.map 1" "-mw headerless-512m.map out.map 1 7"; do
        echo "$run"
    done
}

# The places: the folder the runs are made in, where INPUT is read from, the
# floor and its label.
durable='dd if=INPUT of=out.new bs=1M conv=fdatasync status=none \&\& mv out.new out.map'
plain='dd if=INPUT of=out.new bs=1M status=none \&\& mv out.new out.map'
places=("disk|$disk|$disk|${durable//\\/}|≤ 0.55 × durable dd + mv"
    "page cache → tmpfs|$memory|$disk|${plain//\\/}|≤ 1.00 × dd + mv"
    "tmpfs → tmpfs|$memory|$memory|${plain//\\/}|≤ 0.90 × dd + mv")

# paired LABEL TARGET COMMAND...: one paired row set.
paired() {
    local label="$1" target="$2"
    shift 2
    echo "== $label" >&2
    python3 "$here/paired.py" --runs "$runs" --tsv "$results" --markdown "$table" --label "$label" \
        --target "$target" "$@"
}

make_maps "$disk"
make_maps "$memory"
trap 'rm -f "$disk"/*.map "$memory"/*.map "$table"' EXIT

for place in "${places[@]}"; do
    IFS='|' read -r name where from floor target <<<"$place"
    cd "$where"
    for program in cellnudge cellnudge8; do
        while read -r run; do
            read -r option input rest <<<"$run"
            command="$program $option $from/$input $rest"
            if [[ " $parts " == *" options "* ]]; then
                commands=("${floor//INPUT/$from/$input}")
                [[ -n $before ]] && commands+=("$before/$command")
                paired "$program $option, $name" "$target" "${commands[@]}" "$bin/$command"
            fi
            if [[ -n $before && " $parts " == *" pinned "* ]]; then
                paired "$program $option, $name, 2 processors" "≤ 1 × before" "taskset -c 0,1 $before/$command" \
                    "taskset -c 0,1 $bin/$command"
            fi
        done < <(runs_of)
    done
    if [[ " $parts " == *" workers "* ]]; then
        for run in "-iw headerless-512m.map out.map 1" "-mw headerless-512m.map out.map 1 7"; do
            read -r option input rest <<<"$run"
            commands=("${floor//INPUT/$from/$input}")
            for workers in 1 2 3 4; do
                commands+=("CELLNUDGE_WORKERS=$workers $bin/cellnudge $option $from/$input $rest")
            done
            paired "cellnudge $option, $name, 1 to 4 workers" "$target" "${commands[@]}"
        done
    fi
    # The floor's write alone (zeros, as many bytes) and its read alone. On
    # a tmpfs, where the writes to one file take turns, nothing that writes
    # OUTPUT with write(2) beats the first. On the disk the write alone is
    # timed unflushed too: the floor less that is the time the disk takes
    # the map, which a run that hands its blocks on as it goes cannot beat.
    if [[ " $parts " == *" bounds "* ]]; then
        input="$from/headerless-512m.map"
        writes=("$floor")
        [[ $floor == *fdatasync* ]] && writes+=("${plain//\\/}")
        paired "bounds, $name" "–" "${floor//INPUT/$input}" "${writes[@]/if=INPUT/if=/dev/zero count=512}" \
            "dd if=$input of=/dev/null bs=1M status=none"
    fi
done

{
    echo "| Case | Command | Median | Ratio to the first of its rows | Ratio to the row before | Target |"
    echo "|---|---|---:|---:|---:|---|"
    sed -e "s#$bin/##g" -e "s#${before:-/nonexistent}/#before/#g" -e "s#$disk/#disk/#g" -e "s#$memory/#tmpfs/#g" \
        "$table"
} 
if [[ " $parts " == *" memory "* ]]; then
    cd "$memory"
    echo
    echo "| Peak resident memory (/usr/bin/time -v), 512 MiB map, target ≤ 12 MiB | Peak RSS |"
    echo "|---|---:|"
    for workers in 1 2 4 8; do
        for program in cellnudge cellnudge8; do
            peak="$(CELLNUDGE_WORKERS=$workers /usr/bin/time -v "$bin/$program" -mw headerless-512m.map out.map 1 7 \
                2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }')"
            echo "| \`CELLNUDGE_WORKERS=$workers $program -mw\` | $((peak / 1024)).$(((peak % 1024) * 10 / 1024)) MiB |"
            rm -f out.map
        done
    done
fi
