#!/usr/bin/env bash
# The view of a CSO (what `vellumix mount` serves): time to the first byte
# after opening it, a sequential pass by every core against converting the
# same CSO with every core, random 64 KiB reads per second, and the peak
# memory of the pass against the cache bound. Best of REPEAT runs for the
# times. Targets: first byte within 50 ms; the pass at least 0.8 x the
# conversion's bytes per second.
#   BUILD=build WORK=bench/work SIZE_MIB=4096 bench/view.sh
source "$(dirname "$0")/lib.sh"

: "${SIZE_MIB:=4096}"
: "${REPEAT:=3}"
: "${CACHE_MIB:=64}"

iso=$WORK/view.iso
cso=$WORK/view.cso
cores=$(nproc)

"$BUILD/bench/cso_read_gen" "$iso" "$SIZE_MIB"
bytes=$(bench_size "$iso")
"$BUILD/vellumix" -q --force --cso --level 9 "$iso"
rm -f "$iso"

t_convert=""
for _ in $(seq "$REPEAT"); do
  rm -f "$WORK/view.iso"
  bench_settle
  t=$(bench_time "$BUILD/vellumix" -q --force --yes "$cso")
  if [ -z "$t_convert" ] || [ "$(echo "$t < $t_convert" | bc -l)" = 1 ]; then t_convert=$t; fi
done
"$BUILD/bench/view_read" "$cso" "$cores" "$CACHE_MIB" "$WORK/viewed.iso" > /dev/null
cmp "$WORK/view.iso" "$WORK/viewed.iso"
rm -f "$WORK/viewed.iso" "$WORK/view.iso"

best_pass="" report=""
for _ in $(seq "$REPEAT"); do
  bench_settle
  out=$("$BUILD/bench/view_read" "$cso" "$cores" "$CACHE_MIB")
  pass=$(echo "$out" | sed -n 's/^sequential, [0-9]* threads: \([0-9.]*\) s.*/\1/p')
  if [ -z "$best_pass" ] || [ "$(echo "$pass < $best_pass" | bc -l)" = 1 ]; then best_pass=$pass; report=$out; fi
done
peak=$( { /usr/bin/time -f %M "$BUILD/bench/view_read" "$cso" "$cores" "$CACHE_MIB" > /dev/null; } 2>&1 )
echo "ISO $bytes bytes, CSO level 9 $(bench_size "$cso") bytes, $cores cores, cache $CACHE_MIB MiB"
echo "$report"
bench_pair "view, sequential ($cores threads)" "$bytes" "$best_pass" "CSO -> ISO ($cores threads)" "$t_convert"
echo "peak memory of a view_read run: $peak KiB"
first=$(echo "$report" | sed -n 's/.*first byte \([0-9.]*\) ms.*/\1/p')
awk -v f="$first" 'BEGIN { printf "first byte: %.1f ms (target <= 50): %s\n", f, (f <= 50) ? "met" : "NOT met" }'
awk -v v="$best_pass" -v c="$t_convert" 'BEGIN {
  printf "view bytes/s / conversion bytes/s: %.2f (target >= 0.80): %s\n", c / v, (c / v >= 0.8) ? "met" : "NOT met" }'
rm -f "$cso"
