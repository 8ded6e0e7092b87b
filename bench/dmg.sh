#!/usr/bin/env bash
# Apple disk image to ISO: 256 MiB of disc-like data in zlib chunks of 1 MiB
# each, converted by vellumix, next to cp of the resulting ISO in the same run.
# Target: at least half of cp's bytes per second of output.
#
#   BUILD=build WORK=bench/work bash bench/dmg.sh
source "$(dirname "$0")/lib.sh"

image="$WORK/dmg_bench.dmg"
iso="$WORK/dmg_bench.iso"
copy="$WORK/dmg_bench_copy.iso"
rm -f "$image" "$iso" "$copy"

"$BUILD/bench/dmg_gen" "$image" 256
echo "image: $(bench_size "$image") bytes"

bench_settle
ours=$(bench_time "$BUILD/vellumix" -q --no "$image")
bytes=$(bench_size "$iso")

bench_settle
ref=$(bench_time cp "$iso" "$copy")
cmp -s "$iso" "$copy" || { echo "copy differs" >&2; exit 1; }

bench_pair "dmg: zlib 1 MiB chunks to ISO" "$bytes" "$ours" "cp of the ISO" "$ref"
rm -f "$image" "$iso" "$copy"
