#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The rows of bench/compare.sh for maps that are mostly holes and for a file
# system that shares blocks, each timed together with the `sync -f` that
# follows it (the writeback a run leaves is part of what it costs), next to
# dd and cp of the same file in the same hyperfine run; then the disk space
# each OUTPUT takes, and the part of it that it shares with no other file.
#
#   bench/sparse_rows.sh scratch WORK RESULTS SPACE BIN RUNS
#       a 1 GiB map holding 4 KiB of data, in WORK
#   bench/sparse_rows.sh xfs WORK RESULTS SPACE BIN RUNS
#       a 512 MiB map whose matching cells lie in 1 % of its blocks, on an
#       XFS image with reflink loop-mounted in a private mount namespace
#       (entered here); skipped, saying why, where the system refuses
#
# RESULTS gets the timing rows and SPACE the space rows, as compare.sh reads them.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="$1" work="$2" results="$3" space="$4" bin="$5" runs="$6"

# compare3 LABEL TARGET FILE PREPARE DD CP COMMAND: times DD, CP and COMMAND
# (each writing FILE, each followed by sync -f FILE; PREPARE, untimed, before
# each run; it leaves INPUT in the page cache, as a map just written is) and
# records COMMAND against DD and against CP.
compare3() {
    local label="$1" target="$2" file="$3" prepare="$4" dd="$5" cp="$6" command="$7"
    local synced=()
    for each in "$dd" "$cp" "$command"; do
        synced+=("sh -c '$each && sync -f $file'")
    done
    echo "== $label" >&2
    hyperfine --shell=none --warmup 1 --runs "$runs" --export-json timing.json --style basic \
        --prepare "sh -c 'rm -f out.map; $prepare'" "${synced[@]}" >&2
    python3 - "$label" "$target" "$results" <<'EOF'
import json, sys

label, target, results = sys.argv[1:]
dd, cp, command = json.load(open("timing.json"))["results"]
with open(results, "a") as out:
    for reference, aim in ((dd, target), (cp, "(for comparison)")):
        out.write("\t".join([label, aim, command["command"], str(command["median"]), reference["command"],
                             str(reference["median"])]) + "\n")
EOF
    # The space each OUTPUT takes: all of its blocks, and those it shares
    # with no other file (FIEMAP's shared flag, as filefrag -v shows it).
    for each in "$dd" "$cp" "$command"; do
        rm -f out.map
        sh -c "$prepare"
        sh -c "$each && sync -f $file"
        python3 - "$label" "$each" "$file" "$space" <<'EOF'
import os, re, subprocess, sys

label, command, path, space = sys.argv[1:]
mapped = subprocess.run(["filefrag", "-v", path], capture_output=True, text=True)
# A file system that cannot list extents (a tmpfs) shares none either: "-".
own = "-"
if mapped.returncode == 0:
    block = int(re.search(r"blocks of (\d+) bytes", mapped.stdout).group(1))
    own = 0
    for match in re.finditer(r"^\s*\d+:\s*(\d+)\.\.\s*(\d+):.*?:\s*([\w,]*)$", mapped.stdout, re.M):
        if "shared" not in match.group(3).split(","):
            own += (int(match.group(2)) - int(match.group(1)) + 1) * block
du = subprocess.run(["du", "--block-size=1", path], capture_output=True, text=True, check=True).stdout.split()[0]
with open(space, "a") as out:
    out.write("\t".join([label, command, str(os.path.getsize(path)), du, str(own)]) + "\n")
EOF
    done
    rm -f out.map timing.json
}

scratch_rows() {
    cd "$work"
    python3 - <<'EOF'
# 1 GiB of holes but for 4 KiB of data at 256 MiB, some of whose cells hold 7.
with open("sparse-1g.map", "wb") as handle:
    handle.truncate(1 << 30)
    handle.seek(256 << 20)
    handle.write(bytes([7, 0, 1, 0, 2, 0, 3, 0]) * 512)
EOF
    for program in cellnudge cellnudge8; do
        compare3 "$program -x (no change), 1 GiB map of 4 KiB data" "≤ 0.05 × dd" out.map true \
            "dd if=sparse-1g.map of=out.map bs=1M status=none" "cp sparse-1g.map out.map" \
            "$bin/$program -x sparse-1g.map out.map 1"
        compare3 "$program -mw, 1 GiB map of 4 KiB data" "≤ 0.05 × dd" out.map true \
            "dd if=sparse-1g.map of=out.map bs=1M status=none" "cp sparse-1g.map out.map" \
            "$bin/$program -mw sparse-1g.map out.map 1 7"
    done
    rm -f sparse-1g.map
}

xfs_rows() {
    local image="$work/xfs.img" mountpoint="$work/xfs"
    truncate -s 3G "$image"
    if ! mkfs.xfs -q -f -m reflink=1 "$image" >&2; then
        echo "sparse_rows.sh: skipped the XFS rows: mkfs.xfs -m reflink=1 failed" >&2
        return 0
    fi
    mkdir -p "$mountpoint"
    if ! mount -o loop "$image" "$mountpoint"; then
        echo "sparse_rows.sh: skipped the XFS rows: the image cannot be loop-mounted here" >&2
        rm -f "$image"
        return 0
    fi
    cd "$mountpoint"
    python3 - <<'EOF'
import random

random.seed(20261224)
# 512 one-MiB blocks of cells that are never 7, but for one 7 in each of 5
# blocks (1 % of them).
block = bytes(random.choice(b"\x00\x01\x02\x03\x0b\xff") for _ in range(1 << 20))
with open("xfs-512m.map", "wb") as handle:
    for index in range(512):
        data = bytearray(block)
        if index % 103 == 0:
            data[4096:4098] = b"\x07\x00"
        handle.write(data)
EOF
    sync -f xfs-512m.map
    for program in cellnudge cellnudge8; do
        compare3 "$program -mw to a new file, XFS, 512 MiB, 1 % of blocks change" "≤ 0.20 × dd" out.map true \
            "dd if=xfs-512m.map of=out.map bs=1M status=none" "cp --reflink=always xfs-512m.map out.map" \
            "$bin/$program -mw xfs-512m.map out.map 1 7"
        compare3 "$program -mw to itself, XFS, 512 MiB, 1 % of blocks change" "≤ 0.20 × dd" self.map \
            "cp --reflink=always xfs-512m.map self.map && cat self.map >/dev/null" \
            "dd if=self.map of=self.new bs=1M status=none && mv self.new self.map" \
            "cp --reflink=always self.map self.new && mv self.new self.map" \
            "$bin/$program -mw self.map self.map 1 7"
    done
    cd "$work"
    umount "$mountpoint"
    rm -f "$image"
}

case "$mode" in
scratch) scratch_rows ;;
xfs)
    if [[ ${CELLNUDGE_IN_NAMESPACE:-} != 1 ]]; then
        if ! unshare -m --propagation private true 2>/dev/null; then
            echo "sparse_rows.sh: skipped the XFS rows: no private mount namespace here" >&2
            exit 0
        fi
        CELLNUDGE_IN_NAMESPACE=1 exec unshare -m --propagation private "$here/sparse_rows.sh" "$@"
    fi
    xfs_rows
    ;;
esac
