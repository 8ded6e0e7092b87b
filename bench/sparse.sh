#!/usr/bin/env bash
# Zero runs written as holes: a CHD of a few KB whose hunks are all zeros
# (10 GiB by default) converted to an ISO, its time (best of BENCH_RUNS
# runs) and the room the ISO takes on the disk (st_blocks). Before outputs
# were written sparse this took 19.7 s and 10 GiB of the disk.
#   BUILD=build WORK=bench/work bash bench/sparse.sh
source "$(dirname "$0")/lib.sh"

: "${ZERO_GIB:=10}"
bytes=$((ZERO_GIB * 1024 * 1024 * 1024))
"$BUILD/bench/chd_gen" --zeros "$bytes" "$WORK/zeros.chd"
t=$(bench_best 'rm -f "$WORK/zeros.iso"' "$BUILD/vellumix" -q "$WORK/zeros.chd")
[ "$(bench_size "$WORK/zeros.iso")" = "$bytes" ] || { echo "zeros.iso has the wrong size" >&2; exit 1; }
cmp -n "$bytes" "$WORK/zeros.iso" /dev/zero
printf "CHD of %s bytes -> %d GiB ISO of zeros: %.2f s, %s bytes on the disk\n" \
  "$(bench_size "$WORK/zeros.chd")" "$ZERO_GIB" "$t" "$(( $(stat -c %b "$WORK/zeros.iso") * 512 ))"
rm -f "$WORK/zeros.chd" "$WORK/zeros.iso"
