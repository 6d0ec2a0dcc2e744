#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures both programs against the floor: each option on a 512 MiB map next
# to `dd if=IN of=OUT bs=1M` of the same file, a no-change run and a 1 KiB map
# next to `cp`, the ratio to dd at 1 MiB, 64 MiB and 512 MiB, the peak
# resident memory at those sizes, and the two passes next to memcpy of one
# in-cache block. Prints markdown tables.
#
#   bench/compare.sh
#
# CELLNUDGE_BENCH_DIR  scratch directory for the maps (default build/bench-scratch;
#                      a tmpfs such as /dev/shm gives steadier figures); removed after
# CELLNUDGE_BENCH_RUNS timed runs per command (default 10, at least 5)
# CELLNUDGE_BENCH_UNFLUSHED a build directory of a version that did not flush
#                      its output, for the rows that compare with it
# CELLNUDGE_BENCH_DISK a directory on the disk for the paired rows of
#                      bench/disk_rows.sh (default build/bench-disk)
# CELLNUDGE_BENCH_TMPFS a directory on a tmpfs for them (default /dev/shm)
# CELLNUDGE_BENCH_BEFORE a build directory of an earlier version, timed in the
#                      same paired rounds, and pinned to 2 processors
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs="${CELLNUDGE_BENCH_RUNS:-10}"
only="${CELLNUDGE_BENCH_ONLY:-}"
((runs >= 5)) || runs=5
scratch="${CELLNUDGE_BENCH_DIR:-$root/build/bench-scratch}"

scripts/setup.sh >&2
cmake --preset release >&2
cmake --build --preset release >&2
bin="$root/build/release"

mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
work="$(mktemp -d "$scratch/compare-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Two 512 MiB maps, their outputs, and the temporary file beside an output.
needed_kib=$((4 * 1024 * 1024))
free_kib="$(df -Pk "$work" | awk 'NR == 2 { print $4 }')"
df -h "$work" >&2
if ((free_kib < needed_kib)); then
    echo "compare.sh: $work has $((free_kib / 1024)) MiB free; it needs $((needed_kib / 1024)) MiB" >&2
    exit 1
fi

cd "$work"
results="$work/results.tsv"
space="$work/space.tsv"
: >"$results"
: >"$space"
if [[ $only != sparse ]]; then
echo "Making the maps in $work" >&2
python3 - <<'EOF'
import random

random.seed(20261224)
# Few distinct cell values, so that the matching options find many cells.
block = bytes(random.choice(b"\x00\x01\x02\x03\x07\x0b\xff") for _ in range(1 << 20))


def write_map(name, header, body_bytes):
    with open(name, "wb") as handle:
        handle.write(header)
        whole, rest = divmod(body_bytes, len(block))
        for _ in range(whole):
            handle.write(block)
        handle.write(block[:rest])


write_map("headerless-512m.map", b"", 512 << 20)
write_map("headerless-64m.map", b"", 64 << 20)
write_map("headerless-1m.map", b"", 1 << 20)
write_map("headerless-1k.map", b"", 1 << 10)
side = 16383
write_map("headered-16383.map", side.to_bytes(2, "little") * 2, side * side * 2)
EOF
ls -l "$work" >&2
fi

# compare LABEL TARGET REFERENCE COMMAND: times COMMAND next to REFERENCE
# (both write out.map) and records both medians.
compare() {
    local label="$1" target="$2" reference="$3" command="$4"
    echo "== $label" >&2
    hyperfine --shell=none --warmup 1 --runs "$runs" --export-json timing.json \
        --style basic "$reference" "$command" >&2
    python3 - "$label" "$target" "$results" <<'EOF'
import json, sys

label, target, results = sys.argv[1:]
reference, command = json.load(open("timing.json"))["results"]
with open(results, "a") as out:
    out.write("\t".join([label, target, command["command"], str(command["median"]), reference["command"],
                         str(reference["median"])]) + "\n")
EOF
    rm -f out.map timing.json
}

dd_of() { echo "dd if=$1 of=out.map bs=1M"; }

if [[ $only != sparse ]]; then
for program in cellnudge cellnudge8; do
    tool="$bin/$program"
    compare "$program -i, 512 MiB" "≤ 1.05 × dd" "$(dd_of headered-16383.map)" \
        "$tool -i headered-16383.map out.map 1"
    compare "$program -m, 512 MiB" "≤ 1.05 × dd" "$(dd_of headered-16383.map)" \
        "$tool -m headered-16383.map out.map 1 7"
    compare "$program -iw, 512 MiB" "≤ 1.05 × dd" "$(dd_of headerless-512m.map)" \
        "$tool -iw headerless-512m.map out.map 1"
    compare "$program -mw, 512 MiB" "≤ 1.05 × dd" "$(dd_of headerless-512m.map)" \
        "$tool -mw headerless-512m.map out.map 1 7"
done
compare "cellnudge -iw amount 65536 (no change), 512 MiB" "≤ 1.0 × cp" "cp headerless-512m.map out.map" \
    "$bin/cellnudge -iw headerless-512m.map out.map 65536"
compare "cellnudge8 -x (no change), 512 MiB" "≤ 1.0 × cp" "cp headerless-512m.map out.map" \
    "$bin/cellnudge8 -x headerless-512m.map out.map 1"
for program in cellnudge cellnudge8; do
    compare "$program -iw, 1 KiB" "≤ 1.3 × cp" "cp headerless-1k.map out.map" \
        "$bin/$program -iw headerless-1k.map out.map 1"
done
for size in 1m 64m 512m; do
    for program in cellnudge cellnudge8; do
        compare "$program -mw, ${size/m/ MiB} (linear in size)" "about 1 × dd" "$(dd_of headerless-$size.map)" \
            "$bin/$program -mw headerless-$size.map out.map 1 7"
    done
done

# What flushing costs: every option on the 512 MiB map next to the floor of a
# durable replace (dd flushing a new file, renamed over OUTPUT), and next to
# an unflushed copy followed by sync, which pays the same writeback later.
# Only a disk shows it: on a tmpfs a flush costs nothing.
durable_dd() { echo "sh -c 'dd if=$1 of=out.new bs=1M conv=fdatasync status=none && mv out.new out.map'"; }
synced_dd() { echo "sh -c 'dd if=$1 of=out.map bs=1M status=none && sync'"; }
for program in cellnudge cellnudge8; do
    for run in "-i headered-16383.map out.map 1" "-m headered-16383.map out.map 1 7" \
        "-iw headerless-512m.map out.map 1" "-mw headerless-512m.map out.map 1 7"; do
        read -r option input _ <<<"$run"
        compare "$program $option, 512 MiB, flushed" "≤ 1.05 × durable dd" "$(durable_dd "$input")" \
            "$bin/$program $run"
    done
    compare "$program -mw, 512 MiB, flushed" "about 1 × dd + sync" "$(synced_dd headerless-512m.map)" \
        "$bin/$program -mw headerless-512m.map out.map 1 7"
    # CELLNUDGE_BENCH_UNFLUSHED: a build directory of a version that did not
    # flush, to compare with its run followed by sync.
    if [ -n "${CELLNUDGE_BENCH_UNFLUSHED:-}" ]; then
        compare "$program -mw, 512 MiB, flushed" "about 1 × unflushed + sync" \
            "sh -c '$CELLNUDGE_BENCH_UNFLUSHED/$program -mw headerless-512m.map out.map 1 7 && sync'" \
            "$bin/$program -mw headerless-512m.map out.map 1 7"
    fi
done


# Every option paired round after round with its floor, on the disk against
# the durable one and on a tmpfs against dd + mv; with an earlier build
# beside it, also pinned to 2 processors.
disk="${CELLNUDGE_BENCH_DISK:-$root/build/bench-disk}"
mkdir -p "$disk"
"$root/bench/disk_rows.sh" "$(cd "$disk" && pwd)" "${CELLNUDGE_BENCH_TMPFS:-/dev/shm}" "$results" "$bin" "$runs" \
    "${CELLNUDGE_BENCH_BEFORE:-}"
fi

# Maps that are mostly holes, and blocks shared on XFS, with their sync.
"$root/bench/sparse_rows.sh" scratch "$work" "$results" "$space" "$bin" "$runs"
cd "$root"
"$root/bench/sparse_rows.sh" xfs "$work" "$results" "$space" "$bin" "$runs"
cd "$work"

# Peak resident memory, in KiB, as /usr/bin/time -v reports it.
memory="$work/memory.tsv"
passes="$work/passes.json"
: >"$memory"
echo '{"benchmarks": []}' >"$passes"
if [[ $only != sparse ]]; then
for size in 1m 64m 512m; do
    for command in "$bin/cellnudge -mw headerless-$size.map out.map 1 7" \
        "$bin/cellnudge8 -iw headerless-$size.map out.map 1" "$(dd_of headerless-$size.map)"; do
        # shellcheck disable=SC2086
        peak="$(/usr/bin/time -v $command 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ { print $2 }')"
        printf '%s\t%s\t%s\n' "${size/m/ MiB}" "$command" "$peak" >>"$memory"
        rm -f out.map
    done
done

"$bin/bench/passes_bench" --benchmark_format=json --benchmark_min_time=0.5 >"$passes" 2>/dev/null
fi

python3 - "$results" "$memory" "$passes" "$bin/" "$runs" "$space" <<'EOF'
import json, sys

results, memory, passes, bin_prefix, runs, space = sys.argv[1:]


def short(command):
    return command.replace(bin_prefix, "")


print(f"Medians of {runs} runs after one warm-up (hyperfine), outputs in the page cache.\n")
print("| Case | Median | Reference | Reference median | Ratio | Target |")
print("|---|---:|---|---:|---:|---|")
for line in open(results):
    label, target, command, median, reference, reference_median = line.rstrip("\n").split("\t")
    median, reference_median = float(median), float(reference_median)
    scale, unit = (1e3, "ms") if reference_median >= 0.01 else (1e6, "µs")
    print(f"| `{short(command)}` ({label}) | {median * scale:.1f} {unit} | `{reference}` | "
          f"{reference_median * scale:.1f} {unit} | {median / reference_median:.3f} | {target} |")

print("\nThe disk space of each OUTPUT of the rows above that bench/sparse_rows.sh times: all its blocks (du), and "
      "those it shares with no other file (the extents that filefrag -v does not flag shared). Targets: a map of holes "
      "no more than INPUT plus 1 MiB; on XFS, blocks of its own no more than 2 % of the map.\n")
print("| Case | Command | Length | du | Blocks of its own |")
print("|---|---|---:|---:|---:|")
for line in open(space):
    label, command, length, du, own = line.rstrip("\n").split("\t")
    own = "–" if own == "-" else f"{int(own) / 2**10:.0f} KiB"
    print(f"| {label} | `{short(command)}` | {int(length) / 2**20:.0f} MiB | {int(du) / 2**10:.0f} KiB | {own} |")

print("\nPeak resident memory (/usr/bin/time -v), target ≤ 16 MiB.\n")
print("| Map | Command | Peak RSS |")
print("|---|---|---:|")
for line in open(memory):
    size, command, peak = line.rstrip("\n").split("\t")
    print(f"| {size} | `{short(command)}` | {int(peak) / 1024:.1f} MiB |")

print("\nThe passes on one in-cache block of 1 MiB (bench/passes_bench), target ≥ 0.8 × memcpy.\n")
print("| Benchmark | Bytes per second | Ratio to memcpy |")
print("|---|---:|---:|")
benchmarks = json.load(open(passes))["benchmarks"]
memcpy = next((b["bytes_per_second"] for b in benchmarks if b["name"] == "Memcpy"), 1)
for b in benchmarks:
    print(f"| {b['name']} | {b['bytes_per_second'] / 2**30:.1f} GiB/s | {b['bytes_per_second'] / memcpy:.2f} |")
EOF
