#!/usr/bin/env bash
# Sector images and the CSO writer against the plain tools on the same files:
# a 512 MiB raw Mode 1 BIN converted next to cp of the same file, and a
# 512 MiB mixed ISO compressed at level 6 next to single-thread gzip -6.
source "$(dirname "$0")/lib.sh"

bin=$WORK/bench.bin
iso=$WORK/mixed.iso
sectors=$(( 512 * 1024 * 1024 / 2352 ))
[ -f "$bin" ] || "$BUILD/bench/mkimage" bin "$bin" "$sectors"
[ -f "$iso" ] || "$BUILD/bench/mkimage" mixed "$iso" $(( 512 * 1024 * 1024 ))

bench_settle
cat "$bin" > /dev/null
t_cp=$(bench_best 'rm -f "$WORK/copy.bin"' cp "$bin" "$WORK/copy.bin")
rm -f "$WORK/copy.bin"
t_ours=$(bench_best 'rm -f "$WORK/bench.iso"' "$BUILD/vellumix" -q --force "$bin")
bench_pair "BIN -> ISO (input bytes)" "$(bench_size "$bin")" "$t_ours" "cp" "$t_cp"

cp "$iso" "$WORK/mixed-cso.iso"
t_gzip=$(BENCH_RUNS=1 bench_best 'rm -f "$WORK/mixed.iso.gz"' sh -c "gzip -6 -c '$iso' > '$WORK/mixed.iso.gz'")
t_ours=$(BENCH_RUNS=1 bench_best 'rm -f "$WORK/mixed-cso.cso"' "$BUILD/vellumix" -q --force --cso --level 6 "$WORK/mixed-cso.iso")
bench_pair "ISO -> CSO level 6" "$(bench_size "$iso")" "$t_ours" "gzip -6" "$t_gzip"
echo "sizes: cso $(bench_size "$WORK/mixed-cso.cso") gzip $(bench_size "$WORK/mixed.iso.gz")"
rm -f "$WORK/mixed.iso.gz" "$WORK/mixed-cso.iso" "$WORK/mixed-cso.cso" "$WORK/bench.iso"
