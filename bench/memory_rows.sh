#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The in-memory rows of bench/disk_rows.sh with the CPU time beside each:
# every option of both programs on a dense 512 MiB map, from the page cache
# of the disk to a tmpfs and from a tmpfs to a tmpfs, timed paired in one
# run (bench/paired.py --cpu) with dd + mv and with an earlier build; then
# the same three pinned to 2 processors (taskset -c 0,1). Prints a markdown
# table: each row's ratio to dd + mv (the first of its rows) and to the
# earlier build (the row before), and its system and user CPU time.
#
#   bench/memory_rows.sh DISK_DIR TMPFS_DIR BIN RUNS BEFORE_BIN
#
# DISK_DIR lies on the disk, TMPFS_DIR on a tmpfs; each gets two 512 MiB
# maps, removed after. BIN and BEFORE_BIN are build directories (`cmake
# --preset tools`). CELLNUDGE_BENCH_PLACES (default "cache tmpfs") chooses
# the places, CELLNUDGE_BENCH_PINNED (default "no yes") the unpinned and the
# pinned rows, CELLNUDGE_BENCH_PROGRAMS (default "cellnudge cellnudge8") the
# programs.
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"
disk="$1" memory="$2" bin="$3" runs="$4" before="$5"
places="${CELLNUDGE_BENCH_PLACES:-cache tmpfs}"
pinnings="${CELLNUDGE_BENCH_PINNED:-no yes}"
programs="${CELLNUDGE_BENCH_PROGRAMS:-cellnudge cellnudge8}"
table="$(mktemp)"

# make_maps DIR: the two dense 512 MiB maps, read once into the page cache.
# shellcheck source=bench/dense_maps.sh
. "$here/dense_maps.sh"

mkdir -p "$disk" "$memory"
trap 'rm -f "$disk"/headerless-512m.map "$disk"/headered-16383.map "$memory"/headerless-512m.map \
    "$memory"/headered-16383.map "$memory"/out.map "$memory"/out.new "$table"' EXIT
[[ " $places " == *" cache "* ]] && make_maps "$disk"
[[ " $places " == *" tmpfs "* ]] && make_maps "$memory"
# Every OUTPUT is written on the tmpfs.
cd "$memory"

for place in $places; do
    case "$place" in
    cache) name="page cache → tmpfs" from="$disk" target="≤ 0.97 × dd + mv; ≤ 1 × before" ;;
    tmpfs) name="tmpfs → tmpfs" from="$memory" target="≤ 0.90 × dd + mv; ≤ 1 × before" ;;
    *) echo "memory_rows.sh: no place $place" >&2 && exit 2 ;;
    esac
    for program in $programs; do
        for run in "-i headered-16383.map out.map 1" "-m headered-16383.map out.map 1 7" \
            "-iw headerless-512m.map out.map 1" "-mw headerless-512m.map out.map 1 7"; do
            read -r option input rest <<<"$run"
            for pinned in $pinnings; do
                prefix="" label="$program $option, $name" aim="$target"
                if [[ $pinned == yes ]]; then
                    prefix="taskset -c 0,1 " label+=", 2 processors" aim="≤ 1 × before"
                fi
                echo "== $label" >&2
                python3 "$here/paired.py" --runs "$runs" --cpu --markdown "$table" --label "$label" \
                    --target "$aim" \
                    "${prefix}dd if=$from/$input of=out.new bs=1M status=none && mv out.new out.map" \
                    "$prefix$before/$program $option $from/$input $rest" \
                    "$prefix$bin/$program $option $from/$input $rest"
            done
        done
    done
done

echo "| Case | Command | Median | Ratio to dd + mv | Ratio to the row before | System CPU | User CPU | Target |"
echo "|---|---|---:|---:|---:|---:|---:|---|"
sed -e "s#$bin/##g" -e "s#$before/#before/#g" -e "s#$disk/#disk/#g" -e "s#$memory/#tmpfs/#g" "$table"
