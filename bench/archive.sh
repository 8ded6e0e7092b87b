#!/usr/bin/env bash
# Archive-style formats: a 256 MiB DAA split into three volumes and a 256 MiB
# UIF of zlib blocks, each converted to ISO next to a cp of the resulting ISO.
# usage: BUILD=build WORK=bench/work bench/archive.sh
source "$(dirname "$0")/lib.sh"

MIB=256
BYTES=$((MIB * 1024 * 1024))

"$BUILD/bench/daa_gen" "$WORK/archive" "$MIB" "$WORK/archive-daa-ref.iso"
"$BUILD/bench/uif_gen" "$WORK/archive.uif" "$MIB" "$WORK/archive-uif-ref.iso"
echo "inputs: DAA $(bench_size "$WORK/archive001.daa") + $(bench_size "$WORK/archive002.daa") + $(bench_size "$WORK/archive003.daa") bytes, UIF $(bench_size "$WORK/archive.uif") bytes, ISO $BYTES bytes"

bench_settle
daa=$(bench_time "$BUILD/vellumix" -q --force --yes "$WORK/archive001.daa")
cmp "$WORK/archive001.iso" "$WORK/archive-daa-ref.iso"
bench_settle
cp_daa=$(bench_time cp "$WORK/archive001.iso" "$WORK/archive-copy.iso")
rm -f "$WORK/archive-copy.iso"

bench_settle
uif=$(bench_time "$BUILD/vellumix" -q --force --yes "$WORK/archive.uif")
cmp "$WORK/archive.iso" "$WORK/archive-uif-ref.iso"
bench_settle
cp_uif=$(bench_time cp "$WORK/archive.iso" "$WORK/archive-copy.iso")

bench_pair "DAA, 3 volumes -> ISO" "$BYTES" "$daa" "cp of the ISO" "$cp_daa"
bench_pair "UIF, zlib blocks -> ISO" "$BYTES" "$uif" "cp of the ISO" "$cp_uif"

rm -f "$WORK"/archive001.daa "$WORK"/archive002.daa "$WORK"/archive003.daa "$WORK"/archive001.iso \
  "$WORK"/archive.uif "$WORK"/archive.iso "$WORK"/archive-copy.iso "$WORK"/archive-*-ref.iso
