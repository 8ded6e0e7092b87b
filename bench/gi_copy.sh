#!/usr/bin/env bash
# GI -> ISO: vellumix joining a set of four GI parts (1 GiB less a little)
# next to cp of the joined image, each writing a file in the same folder.
# Best of BENCH_RUNS runs. Target: at least 0.9 x cp's bytes per second.
#   BUILD=build WORK=bench/work bench/gi_copy.sh
source "$(dirname "$0")/lib.sh"

gi=$WORK/game
for part in "" 1 2 3; do
  [ -f "$gi$part.gi" ] || "$BUILD/bench/mkimage" mixed "$gi$part.gi" $(( (part == 3 ? 200 : 256) * 1024 * 1024 + 12345 ))
done
cat "$gi.gi" "${gi}1.gi" "${gi}2.gi" "${gi}3.gi" > "$WORK/joined.iso"
bytes=$(bench_size "$WORK/joined.iso")

t_ours=$(bench_best 'rm -f "$gi.iso"' "$BUILD/vellumix" -q --force "$gi.gi")
cmp "$WORK/joined.iso" "$gi.iso"
t_cp=$(bench_best 'rm -f "$WORK/copy.iso"' cp "$WORK/joined.iso" "$WORK/copy.iso")
bench_pair "GI (4 parts) -> ISO" "$bytes" "$t_ours" "cp" "$t_cp"
awk -v o="$t_ours" -v c="$t_cp" 'BEGIN {
  printf "GI bytes/s / cp bytes/s: %.2f (target >= 0.90): %s\n", c / o, (c / o >= 0.9) ? "met" : "NOT met" }'

rm -f "$gi.gi" "${gi}1.gi" "${gi}2.gi" "${gi}3.gi" "$gi.iso" "$WORK/joined.iso" "$WORK/copy.iso"
