# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by bench/disk_rows.sh and bench/memory_rows.sh: make_maps DIR
# writes DIR/headerless-512m.map and DIR/headered-16383.map (a 16383 x 16383
# map of 16-bit cells), dense and the same on every run, and reads them once
# so that they are in the page cache.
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
