#!/usr/bin/env bash
# Apple disk image to ISO: 256 MiB of disc-like data in zlib chunks of 1 MiB
# each, converted by vellumix on one thread and on every core, next to cp of
# the resulting ISO in the same run (best of BENCH_RUNS, default 3).
# Target: at least half of cp's bytes per second of output with one core.
#
#   BUILD=build WORK=bench/work bash bench/dmg.sh
source "$(dirname "$0")/lib.sh"

image="$WORK/dmg_bench.dmg"
iso="$WORK/dmg_bench.iso"
copy="$WORK/dmg_bench_copy.iso"
rm -f "$image" "$iso" "$copy"
cores=$(nproc)

"$BUILD/bench/dmg_gen" "$image" 256
echo "image: $(bench_size "$image") bytes"

bench_settle
one=$(bench_best "rm -f '$iso'" "$BUILD/vellumix" -q --force --no --threads 1 "$image")
sum=$(sha256sum < "$iso")
all=$(bench_best "rm -f '$iso'" "$BUILD/vellumix" -q --force --no --threads "$cores" "$image")
[ "$(sha256sum < "$iso")" = "$sum" ] || { echo "outputs differ between thread counts" >&2; exit 1; }
bytes=$(bench_size "$iso")

ref=$(bench_best "rm -f '$copy'" cp "$iso" "$copy")
cmp -s "$iso" "$copy" || { echo "copy differs" >&2; exit 1; }

bench_pair "dmg: zlib 1 MiB chunks (1 thread)" "$bytes" "$one" "cp of the ISO" "$ref"
bench_pair "dmg: zlib 1 MiB chunks ($cores thr)" "$bytes" "$all" "cp of the ISO" "$ref"
rm -f "$image" "$iso" "$copy"
