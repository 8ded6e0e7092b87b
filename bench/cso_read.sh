#!/usr/bin/env bash
# CSO -> ISO: vellumix decompressing a level-9 CSO of the mixed ISO (a third
# random, a third text, a third zeros) on one thread and on every core, next
# to cp of the ISO, gzip -dc and pigz -d of a gzip -9 copy, each writing a
# file in the same folder. Best of REPEAT runs. Targets: one thread within
# 1.2 x the gzip -dc time; every core at least 0.8 x cp's bytes per second.
#   BUILD=build WORK=bench/work bench/cso_read.sh
source "$(dirname "$0")/lib.sh"

: "${SIZE_MIB:=512}"
: "${REPEAT:=3}"

iso=$WORK/mixed.iso
cso=$WORK/read.cso
gz=$WORK/mixed.iso.gz
cores=$(nproc)

# best OUTPUT CMD...: the shortest wall time of REPEAT runs of CMD, each
# after removing OUTPUT, so no run pays for truncating the last one's file.
best() {
  local out=$1 t min=""
  shift
  for _ in $(seq "$REPEAT"); do
    rm -f "$out"
    bench_settle
    t=$(bench_time "$@")
    if [ -z "$min" ] || [ "$(echo "$t < $min" | bc -l)" = 1 ]; then min=$t; fi
  done
  echo "$min"
}

"$BUILD/bench/cso_read_gen" "$iso" "$SIZE_MIB"
bytes=$(bench_size "$iso")
"$BUILD/vellumix" -q --force --cso --level 9 "$iso"
mv "$WORK/mixed.cso" "$cso"
gzip -9 -c "$iso" > "$gz"
echo "ISO $bytes bytes; CSO level 9 $(bench_size "$cso") bytes; gzip -9 $(bench_size "$gz") bytes; $cores cores"

t_one=$(best "$WORK/read.iso" "$BUILD/vellumix" -q --force --yes --threads 1 "$cso")
cmp "$iso" "$WORK/read.iso"
t_all=$(best "$WORK/read.iso" "$BUILD/vellumix" -q --force --yes "$cso")
cmp "$iso" "$WORK/read.iso"
t_cp=$(best "$WORK/copy.iso" cp "$iso" "$WORK/copy.iso")
t_gz=$(best "$WORK/gunzip.iso" sh -c "gzip -dc '$gz' > '$WORK/gunzip.iso'")
cmp "$iso" "$WORK/gunzip.iso"
t_pigz=$(best "$WORK/unpigz.iso" sh -c "pigz -dc '$gz' > '$WORK/unpigz.iso'")
cmp "$iso" "$WORK/unpigz.iso"

rm -f "$WORK/read.iso"
peak=$( { /usr/bin/time -f %M "$BUILD/vellumix" -q --force --yes "$cso" > /dev/null; } 2>&1 )

bench_pair "CSO -> ISO (1 thread)" "$bytes" "$t_one" "cp" "$t_cp"
bench_pair "CSO -> ISO (1 thread)" "$bytes" "$t_one" "gzip -dc" "$t_gz"
bench_pair "CSO -> ISO ($cores threads)" "$bytes" "$t_all" "cp" "$t_cp"
bench_pair "CSO -> ISO ($cores threads)" "$bytes" "$t_all" "pigz -d" "$t_pigz"
echo "peak memory with $cores threads: $peak KiB"
awk -v o="$t_one" -v g="$t_gz" 'BEGIN {
  printf "1 thread: CSO time / gzip -dc time: %.2f (target <= 1.20): %s\n", o / g, (o / g <= 1.2) ? "met" : "NOT met" }'
awk -v o="$t_all" -v c="$t_cp" -v n="$cores" 'BEGIN {
  printf "%d threads: CSO bytes/s / cp bytes/s: %.2f (target >= 0.80): %s\n", n, c / o, (c / o >= 0.8) ? "met" : "NOT met" }'

rm -f "$iso" "$cso" "$gz" "$WORK/read.iso" "$WORK/copy.iso" "$WORK/gunzip.iso" "$WORK/unpigz.iso"
