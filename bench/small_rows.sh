#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Small maps, where what a run sets up weighs more than its data, timed
# paired in one run (bench/paired.py --cpu) with two floors: bench/least.c
# (read, add to every byte, write a new file, fdatasync, rename; built here
# with cc), the same with the directory flushed after the rename
# ("least+dir", built with -DFLUSH_DIRECTORY: what a durable run must do at
# the least) and cp. Prints markdown tables:
#
# - small: a 4 KiB and a 64 KiB map, on the disk and on a tmpfs; each
#   command is a loop of LOOP runs (default 200), each writing a new OUTPUT
#   in a fresh folder, so that a round lasts long enough to time; the loop
#   of /bin/true beside them is what the loop and an exec cost alone;
# - xargs: COUNT maps of 4 KiB (default 1000) through `xargs -P 8`, one run
#   a map, on the disk and on a tmpfs;
# - strace: `strace -f -c` of one 4 KiB run of each program on the disk
#   (needs strace), the calls by count, with their wall-clock time (-w).
#
#   bench/small_rows.sh DISK_DIR TMPFS_DIR BIN RUNS
#
# DISK_DIR lies on the disk, TMPFS_DIR on a tmpfs; each gets a folder of
# maps, removed after. CELLNUDGE_BENCH_PARTS (default "small xargs strace")
# chooses the parts; CELLNUDGE_BENCH_LOOP and CELLNUDGE_BENCH_COUNT the
# numbers above; CELLNUDGE_BENCH_OPTIONS (default "-iw") the options.
set -euo pipefail
here="$(dirname "$(readlink -f "$0")")"
disk="$1" memory="$2" bin="$3" runs="$4"
parts="${CELLNUDGE_BENCH_PARTS:-small xargs strace}"
loop="${CELLNUDGE_BENCH_LOOP:-200}"
count="${CELLNUDGE_BENCH_COUNT:-1000}"
options="${CELLNUDGE_BENCH_OPTIONS:--iw}"
table="$(mktemp)"
floor="$(mktemp -d)"
mkdir -p "$disk/small-bench" "$memory/small-bench"
trap 'rm -rf "$disk/small-bench" "$memory/small-bench" "$table" "$floor"' EXIT

cc -O2 -std=c11 -Wall -Wextra -Werror -o "$floor/least" "$here/least.c"
cc -O2 -std=c11 -Wall -Wextra -Werror -DFLUSH_DIRECTORY -o "$floor/least+dir" "$here/least.c"
least="$floor/least"
durable="$floor/least+dir"

# make_maps DIR COUNT: DIR/in-4k.map, DIR/in-64k.map, and COUNT maps of 4 KiB
# in DIR/maps, named in DIR/list.
make_maps() {
    python3 - "$1" "$2" <<'PY'
import os, random, sys

random.seed(20270105)
where, count = sys.argv[1], int(sys.argv[2])
cells = b"\x00\x01\x02\x03\x07\x0b\xff"
for name, size in (("in-4k.map", 4 << 10), ("in-64k.map", 64 << 10)):
    with open(os.path.join(where, name), "wb") as handle:
        handle.write(bytes(random.choice(cells) for _ in range(size)))
os.makedirs(os.path.join(where, "maps"), exist_ok=True)
block = bytes(random.choice(cells) for _ in range(4 << 10))
for index in range(count):
    with open(os.path.join(where, "maps", f"{index:04d}.map"), "wb") as handle:
        handle.write(block[index % 7:] + block[:index % 7])
with open(os.path.join(where, "list"), "w") as handle:
    handle.write("".join(f"{index:04d}.map\n" for index in range(count)))
PY
    sync -f "$1/in-4k.map"
}

params_of() { [[ $1 == -mw ]] && echo "1 7" || echo "1"; }

for place in disk tmpfs; do
    if [[ $place == disk ]]; then where="$disk/small-bench" name="ext4 disk"; else
        where="$memory/small-bench" name="tmpfs"
    fi
    make_maps "$where" "$count"
    cd "$where"
    prepare='rm -rf out && mkdir out'
    if [[ " $parts " == *" small "* ]]; then
        for size in 4k 64k; do
            many="i=0; while [ \$i -lt $loop ]; do i=\$((i + 1));"
            for option in $options; do
                for program in cellnudge cellnudge8; do
                    label="$program $option, ${size/k/ KiB}, $name, $loop runs"
                    echo "== $label" >&2
                    python3 "$here/paired.py" --runs "$runs" --cpu --prepare "$prepare" --markdown "$table" \
                        --label "$label" --target "≤ 1.00 × cp" \
                        "$many $least in-$size.map out/\$i.map 1; done" \
                        "$many $durable in-$size.map out/\$i.map 1; done" \
                        "$many cp in-$size.map out/\$i.map; done" \
                        "$many $bin/$program $option in-$size.map out/\$i.map $(params_of "$option"); done" \
                        "$many /bin/true in-$size.map out/\$i.map; done"
                done
            done
        done
    fi
    if [[ " $parts " == *" xargs "* ]]; then
        each="cd maps && xargs -a ../list -P 8 -I{}"
        for option in $options; do
            for program in cellnudge cellnudge8; do
                label="$program $option, $count maps of 4 KiB, xargs -P 8, $name"
                echo "== $label" >&2
                python3 "$here/paired.py" --runs "$runs" --cpu --prepare "$prepare" --markdown "$table" \
                    --label "$label" --target "≤ 1.00 × cp" \
                    "$each $least {} ../out/{} 1" \
                    "$each $durable {} ../out/{} 1" \
                    "$each cp {} ../out/{}" \
                    "$each $bin/$program $option {} ../out/{} $(params_of "$option")"
            done
        done
    fi
    rm -rf "$where/out"
done

echo "Each ratio is the median [lowest–highest] over $runs paired rounds; \"least\" is bench/least.c, \"least+dir\" the same"
echo "with the directory flushed after the rename."
echo
echo "| Case | Command | Median | Ratio to least | Ratio to the row before | System CPU | User CPU | Target |"
echo "|---|---|---:|---:|---:|---:|---:|---|"
# shellcheck disable=SC2016 # the loop's own text, as the table shows it
sed -e "s#$bin/##g" -e "s#$durable#least+dir#g" -e "s#$least#least#g" -e "s#$disk/small-bench/#disk/#g" -e "s#$memory/small-bench/#tmpfs/#g" \
    -e "s#i=0; while \[ \$i -lt $loop \]; do i=\$((i + 1)); #$loop × #g" -e 's#; done`#`#g' "$table"

if [[ " $parts " == *" strace "* ]] && command -v strace >/dev/null; then
    cd "$disk/small-bench"
    for program in cellnudge cellnudge8; do
        rm -rf out && mkdir out
        echo
        echo "\`strace -f -c $program -iw in-4k.map out/1.map 1\`, ext4 disk:"
        echo
        echo '```'
        strace -f -c -w -S calls -o "$floor/strace.txt" "$bin/$program" -iw in-4k.map out/1.map 1
        cat "$floor/strace.txt"
        echo '```'
    done
    rm -rf out && mkdir out
    echo
    echo "\`strace -f -c least in-4k.map out/1.map 1\`, ext4 disk:"
    echo
    echo '```'
    strace -f -c -w -S calls -o "$floor/strace.txt" "$least" in-4k.map out/1.map 1
    cat "$floor/strace.txt"
    echo '```'
fi
