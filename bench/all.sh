#!/usr/bin/env bash
# Every benchmark on generated files, in one run, as one table: each of our
# conversions next to its reference tool on the same data, with our peak
# memory. Throughput is output bytes per second for the readers and input
# bytes per second for the CSO writer; ratio = ours / reference (higher is
# better). Every row against a copy of the output has a twin against cp,
# then sync of that one file: every output of ours is synced before it
# takes its name, and cp alone does not sync.
#   BUILD=build WORK=bench/work bash bench/all.sh
source "$(dirname "$0")/lib.sh"

cores=$(nproc)
: "${SIZE_MIB:=512}"
: "${ARCHIVE_MIB:=256}"
# The level-13 rows: Zopfli takes minutes a core for the whole mixed ISO,
# so they run on a mixed ISO of this size (the same mix of content).
: "${SMALLEST_MIB:=16}"
V=$BUILD/vellumix

# measure CLEANUP CMD...: best of BENCH_RUNS, and the peak RSS (KiB) of that run.
measure() {
  local cleanup=$1 best="" mem=0 i out t m
  shift
  for ((i = 0; i < ${BENCH_RUNS:-3}; i++)); do
    eval "$cleanup"
    sync
    out=$( { /usr/bin/time -f "%e %M" "$@" > /dev/null; } 2>&1 | tail -1)
    t=${out% *}
    m=${out#* }
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; mem=$m; fi
  done
  echo "$best $mem"
}

rows=()
# row NAME BYTES OURS_MEASURE REF_NAME REF_MEASURE
row() {
  rows+=("$(awk -v n="$1" -v b="$2" -v o="$3" -v om="$4" -v rn="$5" -v r="$6" 'BEGIN {
    printf "| %-31s | %9.0f MiB | %7.2f s | %-18s | %7.2f s | %5.2f | %6.0f MiB |", n, b / 1048576, o, rn, r, r / o, om / 1024 }')")
}

# copy_sync FILE: the time of cp of FILE, then sync of the copy alone.
copy_sync() {
  measure 'rm -f "$WORK/copy"' sh -c "cp '$1' '$WORK/copy' && sync '$WORK/copy'"
}

echo "generating inputs in $WORK ..."
bin=$WORK/sect.bin
iso=$WORK/mixed-all.iso
"$BUILD/bench/mkimage" bin "$bin" $((SIZE_MIB * 1024 * 1024 / 2352))
"$BUILD/bench/mkimage" mixed "$iso" $((SIZE_MIB * 1024 * 1024))
isobytes=$(bench_size "$iso")

# Sector image and GI parts: copy-bound, against cp of the output.
read -r t m < <(measure 'rm -f "$WORK/sect.iso"' "$V" -q "$bin")
out=$WORK/sect.iso
read -r r _ < <(measure 'rm -f "$WORK/copy"' cp "$out" "$WORK/copy")
read -r rs _ < <(copy_sync "$out")
row "BIN (raw Mode 1) -> ISO" "$(bench_size "$out")" "$t" "$m" "cp of the ISO" "$r"
row "BIN (raw Mode 1) -> ISO" "$(bench_size "$out")" "$t" "$m" "cp+sync of the ISO" "$rs"
rm -f "$out" "$WORK/copy"

third=$((isobytes / 3 / 2048))
dd if="$iso" of="$WORK/gi.gi" bs=2048 count="$third" status=none
dd if="$iso" of="$WORK/gi1.gi" bs=2048 skip="$third" count="$third" status=none
dd if="$iso" of="$WORK/gi2.gi" bs=2048 skip=$((2 * third)) status=none
read -r t m < <(measure 'rm -f "$WORK/gi.iso"' "$V" -q "$WORK/gi.gi")
cmp "$WORK/gi.iso" "$iso"
read -r r _ < <(measure 'rm -f "$WORK/copy"' cp "$WORK/gi.iso" "$WORK/copy")
read -r rs _ < <(copy_sync "$WORK/gi.iso")
row "GI, 3 parts -> ISO" "$isobytes" "$t" "$m" "cp of the ISO" "$r"
row "GI, 3 parts -> ISO" "$isobytes" "$t" "$m" "cp+sync of the ISO" "$rs"
rm -f "$WORK"/gi*.gi "$WORK/gi.iso" "$WORK/copy"

# CSO writer: level 6 and 9 at 1, 2 and all threads; one output for every N.
ln -sf mixed-all.iso "$WORK/w.iso"
for level in 6 9; do
  ref_sum=""
  for n in 1 2 "$cores"; do
    read -r t m < <(BENCH_RUNS=1 measure 'rm -f "$WORK/w.cso"' "$V" -q --cso --level "$level" --threads "$n" "$WORK/w.iso")
    sum=$(md5sum < "$WORK/w.cso")
    [ -z "$ref_sum" ] && ref_sum=$sum
    [ "$sum" = "$ref_sum" ] || { echo "CSO differs at $n threads" >&2; exit 1; }
    read -r r _ < <(BENCH_RUNS=1 measure 'rm -f "$WORK/ref.gz"' sh -c "pigz -$level -p $n -c '$iso' > '$WORK/ref.gz'")
    row "ISO -> CSO level $level, $n thr" "$isobytes" "$t" "$m" "pigz -$level -p $n" "$r"
    [ "$level" = 9 ] && [ "$n" = "$cores" ] && { t9=$t; size9=$(bench_size "$WORK/w.cso"); }
    if [ "$n" = 1 ]; then
      read -r r _ < <(BENCH_RUNS=1 measure 'rm -f "$WORK/ref.gz"' sh -c "gzip -$level -c '$iso' > '$WORK/ref.gz'")
      row "ISO -> CSO level $level, 1 thr" "$isobytes" "$t" "$m" "gzip -$level" "$r"
    fi
  done
done
cp "$WORK/w.cso" "$WORK/r.cso"   # level 9, for the reader

# libdeflate's level 12 and the smallest-of mode (each block the smaller of
# level 12 and zlib's 9), and ZSO (LZ4, its default level), on every core,
# against our zlib level 9 of the same run; the sizes follow the table.
sizes="level 9 $size9"
for mode in "12" "12 --smallest" "zso"; do
  case $mode in
    zso) args=(--zso) dest=$WORK/w.zso label="ISO -> ZSO, $cores thr" ;;
    12) args=(--cso --level 12) dest=$WORK/w.cso label="ISO -> CSO level 12, $cores thr" ;;
    *) args=(--cso --level 12 --smallest) dest=$WORK/w.cso label="CSO 12, smallest-of, $cores thr" ;;
  esac
  ref_sum=""
  for n in 1 "$cores"; do   # one file for every N
    [ "$n" = 1 ] && [ "$mode" != zso ] && continue   # level 12 on one core takes minutes
    read -r t m < <(BENCH_RUNS=1 measure 'rm -f "$dest"' "$V" -q "${args[@]}" --threads "$n" "$WORK/w.iso")
    sum=$(md5sum < "$dest")
    [ -z "$ref_sum" ] && ref_sum=$sum
    [ "$sum" = "$ref_sum" ] || { echo "$label differs at $n threads" >&2; exit 1; }
  done
  row "$label" "$isobytes" "$t" "$m" "CSO level 9" "$t9"
  sizes="$sizes, ${mode/ --smallest/ smallest} $(bench_size "$dest")"
done
# ZSO read: against cp of the ISO, and our CSO level 9 read of the same run.
read -r r_cp _ < <(measure 'rm -f "$WORK/copy"' cp "$iso" "$WORK/copy")
read -r r_cps _ < <(copy_sync "$iso")
read -r r_cso _ < <(measure 'rm -f "$WORK/r.iso"' "$V" -q "$WORK/r.cso")
read -r t m < <(measure 'rm -f "$WORK/w.iso.back"' "$V" -q -o "$WORK/w.iso.back" "$WORK/w.zso")
cmp "$WORK/w.iso.back" "$iso"
row "ZSO -> ISO, $cores thr" "$isobytes" "$t" "$m" "cp of the ISO" "$r_cp"
row "ZSO -> ISO, $cores thr" "$isobytes" "$t" "$m" "cp+sync of the ISO" "$r_cps"
row "ZSO -> ISO, $cores thr" "$isobytes" "$t" "$m" "CSO -> ISO" "$r_cso"
rm -f "$WORK/w.cso" "$WORK/w.zso" "$WORK/w.iso" "$WORK/w.iso.back" "$WORK/r.iso" "$WORK/copy"

# Block readers: against cp of the output, and pigz -d and libdeflate-gunzip
# (one whole-buffer pass, the decoder the readers use) of the same data.
pigz -9 -p "$cores" -c "$iso" > "$WORK/ref.gz"
read -r r_cp _ < <(measure 'rm -f "$WORK/copy"' cp "$iso" "$WORK/copy")
read -r r_gz _ < <(measure 'rm -f "$WORK/copy"' sh -c "pigz -d -c '$WORK/ref.gz' > '$WORK/copy'")
read -r r_ld _ < <(measure 'rm -f "$WORK/copy"' sh -c "libdeflate-gunzip -c '$WORK/ref.gz' > '$WORK/copy'")
for n in 1 "$cores"; do
  read -r t m < <(measure 'rm -f "$WORK/r.iso"' "$V" -q --threads "$n" "$WORK/r.cso")
  cmp "$WORK/r.iso" "$iso"
  row "CSO -> ISO, $n thr" "$isobytes" "$t" "$m" "cp of the ISO" "$r_cp"
  row "CSO -> ISO, $n thr" "$isobytes" "$t" "$m" "cp+sync of the ISO" "$r_cps"
  row "CSO -> ISO, $n thr" "$isobytes" "$t" "$m" "pigz -d" "$r_gz"
  row "CSO -> ISO, $n thr" "$isobytes" "$t" "$m" "libdeflate-gunzip" "$r_ld"
done
rm -f "$WORK/r.cso" "$WORK/r.iso"

# The other block readers, each against cp of its ISO, and pigz -d and
# libdeflate-gunzip of the same ISO gzipped, on one thread and on every core.
# Every output is compared with the ISO its generator wrote. Sets last_cp
# and last_cps.
# reader_rows LABEL INPUT OUTPUT REFERENCE_ISO
reader_rows() {
  local label=$1 input=$2 output=$3 ref=$4 n t m r_gz r_ld bytes
  "$V" -q --force --threads "$cores" "$input"  # the ISO, for the references
  cmp "$output" "$ref"
  bytes=$(bench_size "$output")
  pigz -6 -p "$cores" -c "$output" > "$WORK/ref.gz"
  read -r last_cp _ < <(measure 'rm -f "$WORK/copy"' cp "$output" "$WORK/copy")
  read -r last_cps _ < <(copy_sync "$output")
  read -r r_gz _ < <(measure 'rm -f "$WORK/copy"' sh -c "pigz -d -c '$WORK/ref.gz' > '$WORK/copy'")
  read -r r_ld _ < <(measure 'rm -f "$WORK/copy"' sh -c "libdeflate-gunzip -c '$WORK/ref.gz' > '$WORK/copy'")
  rm -f "$WORK/copy" "$WORK/ref.gz"
  for n in 1 "$cores"; do
    read -r t m < <(measure "rm -f '$output'" "$V" -q --threads "$n" "$input")
    cmp "$output" "$ref"
    row "$label, $n thr" "$bytes" "$t" "$m" "cp of the ISO" "$last_cp"
    row "$label, $n thr" "$bytes" "$t" "$m" "cp+sync of the ISO" "$last_cps"
    row "$label, $n thr" "$bytes" "$t" "$m" "pigz -d" "$r_gz"
    row "$label, $n thr" "$bytes" "$t" "$m" "libdeflate-gunzip" "$r_ld"
  done
  rm -f "$output" "$ref"
}

"$BUILD/bench/dax_gen" "$WORK/d.dax" "$SIZE_MIB" "$WORK/d-ref.iso"
reader_rows "DAX -> ISO" "$WORK/d.dax" "$WORK/d.iso" "$WORK/d-ref.iso"
rm -f "$WORK/d.dax"

# Archive formats of zlib chunks.
"$BUILD/bench/uif_gen" "$WORK/u.uif" "$ARCHIVE_MIB" "$WORK/u-ref.iso"
reader_rows "UIF, zlib blocks -> ISO" "$WORK/u.uif" "$WORK/u.iso" "$WORK/u-ref.iso"
rm -f "$WORK/u.uif"

"$BUILD/bench/isz_gen" "$WORK/z.isz" "$ARCHIVE_MIB" "$WORK/z-ref.iso"
reader_rows "ISZ, zlib chunks -> ISO" "$WORK/z.isz" "$WORK/z.iso" "$WORK/z-ref.iso"
rm -f "$WORK/z.isz"

"$BUILD/bench/daa_gen" "$WORK/a" "$ARCHIVE_MIB" "$WORK/a-ref.iso"
reader_rows "DAA, 3 volumes -> ISO" "$WORK/a001.daa" "$WORK/a001.iso" "$WORK/a-ref.iso"
rm -f "$WORK"/a00*.daa

# DAA 0x110 ("best compression"): 4 MiB LZMA chunks after the x86 filter,
# next to xz -dc of the same ISO compressed at the same preset (one thread,
# as xz decodes a one-block stream).
: "${LZMA_MIB:=64}"
"$BUILD/bench/daa110_gen" "$WORK/b.daa" "$WORK/b-ref.iso" "$LZMA_MIB"
xz -6 -T1 -c "$WORK/b-ref.iso" > "$WORK/ref.xz"
read -r r_xz _ < <(measure 'rm -f "$WORK/copy"' sh -c "xz -dc '$WORK/ref.xz' > '$WORK/copy'")
for n in 1 "$cores"; do
  read -r t m < <(measure 'rm -f "$WORK/b.iso"' "$V" -q --threads "$n" "$WORK/b.daa")
  cmp "$WORK/b.iso" "$WORK/b-ref.iso"
  row "DAA 0x110 LZMA -> ISO, $n thr" "$(bench_size "$WORK/b-ref.iso")" "$t" "$m" "xz -dc" "$r_xz"
done
rm -f "$WORK/b.daa" "$WORK/b.iso" "$WORK/b-ref.iso" "$WORK/ref.xz" "$WORK/copy"
# What zlib's inflate alone costs for such chunks, with no file I/O at all:
# the ceiling for one thread, next to the same cp.
inflated=$("$BUILD/bench/inflate_alone" "$ARCHIVE_MIB")
row "zlib inflate alone, in memory" "$((ARCHIVE_MIB * 1048576))" "$inflated" 0 "cp of the ISO" "$last_cp"
row "zlib inflate alone, in memory" "$((ARCHIVE_MIB * 1048576))" "$inflated" 0 "cp+sync of the ISO" "$last_cps"

"$BUILD/bench/dmg_gen" "$WORK/m.dmg" "$ARCHIVE_MIB" zlib "$WORK/m-ref.iso"
reader_rows "DMG, 1 MiB zlib chunks" "$WORK/m.dmg" "$WORK/m.iso" "$WORK/m-ref.iso"
rm -f "$WORK/m.dmg"
# The same data in LZFSE chunks (the tests' encoder, bvx2 blocks).
"$BUILD/bench/dmg_gen" "$WORK/l.dmg" "$ARCHIVE_MIB" lzfse "$WORK/l-ref.iso"
reader_rows "DMG, 1 MiB LZFSE chunks" "$WORK/l.dmg" "$WORK/l.iso" "$WORK/l-ref.iso"
rm -f "$WORK/l.dmg" "$bin" "$iso"

# CHD of a DVD (4096-byte hunks, written by bench/chd_gen) of zlib or lzma
# hunks, on one thread and on every core, against cp of its ISO and against
# libdeflate-gunzip of the ISO gzipped (zlib) or xz -dc of it at the same
# preset as one stream (lzma; xz decodes that on one thread).
chd_iso=$WORK/c.iso
"$BUILD/bench/mkimage" mixed "$chd_iso" $((ARCHIVE_MIB * 1024 * 1024))
pigz -6 -p "$cores" -c "$chd_iso" > "$WORK/ref.gz"
xz -6 -T1 -c "$chd_iso" > "$WORK/ref.xz"
read -r c_cp _ < <(measure 'rm -f "$WORK/copy"' cp "$chd_iso" "$WORK/copy")
read -r c_cps _ < <(copy_sync "$chd_iso")
read -r c_ld _ < <(measure 'rm -f "$WORK/copy"' sh -c "libdeflate-gunzip -c '$WORK/ref.gz' > '$WORK/copy'")
read -r c_xz _ < <(measure 'rm -f "$WORK/copy"' sh -c "xz -dc '$WORK/ref.xz' > '$WORK/copy'")
chd_bytes=$(bench_size "$chd_iso")
for codec in zlib lzma cd; do
  case $codec in
    cd) "$BUILD/bench/chd_gen" --cd "$chd_iso" "$WORK/c-$codec.chd" cdzl ;;
    *) "$BUILD/bench/chd_gen" "$chd_iso" "$WORK/c-$codec.chd" "$codec" ;;
  esac
  case $codec in
    lzma) ref_name="xz -dc" ref=$c_xz label="CHD DVD, lzma hunks" ;;
    zlib) ref_name=libdeflate-gunzip ref=$c_ld label="CHD DVD, zlib hunks" ;;
    cd) ref_name=libdeflate-gunzip ref=$c_ld label="CHD CD, cdzl hunks" ;;
  esac
  for n in 1 "$cores"; do
    read -r t m < <(measure "rm -f '$WORK/c-$codec.iso'" "$V" -q --threads "$n" "$WORK/c-$codec.chd")
    cmp "$WORK/c-$codec.iso" "$chd_iso"
    row "$label, $n thr" "$chd_bytes" "$t" "$m" "$ref_name" "$ref"
    row "$label, $n thr" "$chd_bytes" "$t" "$m" "cp of the ISO" "$c_cp"
    row "$label, $n thr" "$chd_bytes" "$t" "$m" "cp+sync of the ISO" "$c_cps"
  done
  rm -f "$WORK/c-$codec.chd" "$WORK/c-$codec.iso"
done

# CSO of 2048-byte blocks (the block size of real CSOs, and the one our
# writer uses) of the same 256 MiB, level 9, against libdeflate-gunzip -c of
# the same payload gzipped at the same level, and the copies.
ln -sf "$(basename "$chd_iso")" "$WORK/k-src.iso"
"$V" -q --force --cso --level 9 "$WORK/k-src.iso"
mv "$WORK/k-src.cso" "$WORK/k.cso"
rm -f "$WORK/k-src.iso"
pigz -9 -p "$cores" -c "$chd_iso" > "$WORK/ref9.gz"
read -r k_ld _ < <(measure 'rm -f "$WORK/copy"' sh -c "libdeflate-gunzip -c '$WORK/ref9.gz' > '$WORK/copy'")
for n in 1 "$cores"; do
  read -r t m < <(measure 'rm -f "$WORK/k.iso"' "$V" -q --threads "$n" "$WORK/k.cso")
  cmp "$WORK/k.iso" "$chd_iso"
  row "CSO 2 KiB blocks -> ISO, $n thr" "$chd_bytes" "$t" "$m" "libdeflate-gunzip" "$k_ld"
  row "CSO 2 KiB blocks -> ISO, $n thr" "$chd_bytes" "$t" "$m" "cp of the ISO" "$c_cp"
  row "CSO 2 KiB blocks -> ISO, $n thr" "$chd_bytes" "$t" "$m" "cp+sync of the ISO" "$c_cps"
done
rm -f "$chd_iso" "$WORK/k.cso" "$WORK/k.iso" "$WORK/ref.gz" "$WORK/ref9.gz" "$WORK/ref.xz" "$WORK/copy"

# Level 13, the smallest (each block the smaller of libdeflate's level 12
# and Zopfli's), on a smaller mixed ISO: on every core against one thread
# doing the same work (the ratio is the speed-up), and against level 12 on
# every core; its size beside levels 9 and 12 of the same ISO.
small=$WORK/s.iso
"$BUILD/bench/mkimage" mixed "$small" $((SMALLEST_MIB * 1024 * 1024))
small_sizes=""
for level in 9 12 13; do
  read -r t m < <(BENCH_RUNS=1 measure 'rm -f "$WORK/s.cso"' "$V" -q --cso --level "$level" "$small")
  sum=$(md5sum < "$WORK/s.cso")
  small_sizes="$small_sizes, level $level $(bench_size "$WORK/s.cso")"
  [ "$level" = 12 ] && { t12=$t; size12=$(bench_size "$WORK/s.cso"); }
done
read -r t1 _ < <(BENCH_RUNS=1 measure 'rm -f "$WORK/s.cso"' "$V" -q --cso --level 13 --threads 1 "$small")
[ "$(md5sum < "$WORK/s.cso")" = "$sum" ] || { echo "level 13 differs at 1 thread" >&2; exit 1; }
size13=$(bench_size "$WORK/s.cso")
row "ISO -> CSO level 13, $cores thr" "$(bench_size "$small")" "$t" "$m" "level 13, 1 thr" "$t1"
row "ISO -> CSO level 13, $cores thr" "$(bench_size "$small")" "$t" "$m" "level 12, $cores thr" "$t12"
small_sizes="${small_sizes#, }; level 13 / level 12 = $(awk -v a="$size13" -v b="$size12" 'BEGIN { printf "%.4f", a / b }')"
rm -f "$small" "$WORK/s.cso" "$WORK/s.iso"

echo
echo "Machine: $cores cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo); $(date -u +%Y-%m-%d)"
echo
echo "| Conversion                      |     Input     |   Ours    | Reference          |  Ref time | Ratio |  Peak RSS  |"
echo "|---------------------------------|---------------|-----------|--------------------|-----------|-------|------------|"
printf '%s\n' "${rows[@]}"
echo
echo "Compressed sizes (bytes): $sizes"
echo "Level 13 rows, on a $SMALLEST_MIB MiB mixed ISO (bytes): $small_sizes"

echo
echo "Mount (bench/mount.sh):"
BUILD=$BUILD WORK=$WORK MOUNT_MIB=$ARCHIVE_MIB bash "$(dirname "$0")/mount.sh"
