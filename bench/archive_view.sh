#!/usr/bin/env bash
# Archive views: a 256 MiB DAA split into three volumes and a 256 MiB UIF of
# zlib blocks, each converted to ISO with every core, then read through its
# view by view_read on as many threads (the pass written out and compared
# with the ISO), with its random 64 KiB reads.
# usage: BUILD=build WORK=bench/work bench/archive_view.sh
source "$(dirname "$0")/lib.sh"

MIB=256
BYTES=$((MIB * 1024 * 1024))
THREADS=$(nproc)
: "${CACHE_MIB:=64}"

"$BUILD/bench/daa_gen" "$WORK/aview" "$MIB" "$WORK/aview-daa-ref.iso"
"$BUILD/bench/uif_gen" "$WORK/aview.uif" "$MIB" "$WORK/aview-uif-ref.iso"

for image in aview001.daa aview.uif; do
  ref="$WORK/aview-${image##*.}-ref.iso"
  bench_settle
  converted=$(bench_time "$BUILD/vellumix" -q --force --yes "$WORK/$image")
  cmp "$WORK/${image%.*}.iso" "$ref"
  rm -f "$WORK/${image%.*}.iso"
  bench_settle
  echo "$image: converted at $(echo "$BYTES / $converted / 1000000" | bc -l | cut -c1-6) MB/s ($converted s)"
  "$BUILD/bench/view_read" "$WORK/$image" "$THREADS" "$CACHE_MIB" "$WORK/aview-viewed.iso"
  cmp "$WORK/aview-viewed.iso" "$ref"
  rm -f "$WORK/aview-viewed.iso"
done

rm -f "$WORK"/aview001.daa "$WORK"/aview002.daa "$WORK"/aview003.daa "$WORK"/aview.uif "$WORK"/aview-*-ref.iso
