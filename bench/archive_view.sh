#!/usr/bin/env bash
# Archive views: a 256 MiB DAA split into three volumes and a 256 MiB UIF of
# zlib blocks, each converted to ISO with every core, then read through its
# view (view_read): one sequential pass on as many threads as cores, checked
# against the ISO, and random 64 KiB reads.
# usage: BUILD=build WORK=bench/work bench/archive_view.sh
source "$(dirname "$0")/lib.sh"

MIB=256
BYTES=$((MIB * 1024 * 1024))
THREADS=$(nproc)

"$BUILD/bench/daa_gen" "$WORK/aview" "$MIB" "$WORK/aview-daa-ref.iso"
"$BUILD/bench/uif_gen" "$WORK/aview.uif" "$MIB" "$WORK/aview-uif-ref.iso"

for image in aview001.daa aview.uif; do
  ref="$WORK/aview-${image##*.}-ref.iso"
  bench_settle
  converted=$(bench_time "$BUILD/vellumix" -q --force --yes "$WORK/$image")
  cmp "$WORK/${image%.*}.iso" "$ref"
  rm -f "$WORK/${image%.*}.iso"
  bench_settle
  viewed=$("$BUILD/bench/view_read" "$WORK/$image" "$THREADS" "$ref")
  awk -v l="$image" -v b="$BYTES" -v c="$converted" -v v="$viewed" 'BEGIN {
    printf "%-14s convert %8.1f MB/s (%6.2f s) | view: %s\n", l, b / c / 1e6, c, v }'
done

rm -f "$WORK"/aview001.daa "$WORK"/aview002.daa "$WORK"/aview003.daa "$WORK"/aview.uif "$WORK"/aview-*-ref.iso
