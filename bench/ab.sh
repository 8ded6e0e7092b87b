#!/usr/bin/env bash
# Two builds of vellumix on the same inputs, in turn: each conversion of
# all.sh (ours, not the reference tools), plus ECM and a CHD of zeros, run
# AB_ROUNDS times by each program, the order flipped every round (A B, B A,
# ...) so a drift in the machine's load falls on both alike. Prints, per
# conversion, each program's best and median time and the peak RSS of its
# best run, and new / old of the best times. Every output is compared with
# the ISO its input was made from, on each program's first round.
#   OLD=/path/to/old/build NEW=build WORK=bench/work bash bench/ab.sh
# The inputs are made by NEW's generators and kept in WORK for the next
# run (AB_KEEP=1); AB_ONLY=REGEX runs the conversions whose names match.
BUILD=${NEW:?NEW: the build folder of the new program}
source "$(dirname "$0")/lib.sh"

: "${OLD:?OLD: the build folder of the old program}"
: "${SIZE_MIB:=512}"
: "${ARCHIVE_MIB:=256}"
: "${LZMA_MIB:=64}"
: "${ZERO_MIB:=2048}"
: "${AB_ROUNDS:=5}"
: "${AB_ONLY:=.}"
cores=$(nproc)
G=$NEW/bench
W=$WORK

# Inputs, each beside the ISO it holds (NAME-ref.iso), made once.
if [ ! -f "$W/ab.done" ]; then
  echo "generating inputs in $W ..." >&2
  "$G/mkimage" mixed "$W/mixed.iso" $((SIZE_MIB << 20))
  "$G/mkimage" bin "$W/sect.bin" $(((SIZE_MIB << 20) / 2352))
  "$NEW/vellumix" -q --force -o "$W/sect-ref.iso" "$W/sect.bin"  # checked against the old program's below
  third=$(($(bench_size "$W/mixed.iso") / 3 / 2048))
  dd if="$W/mixed.iso" of="$W/gi.gi" bs=2048 count="$third" status=none
  dd if="$W/mixed.iso" of="$W/gi1.gi" bs=2048 skip="$third" count="$third" status=none
  dd if="$W/mixed.iso" of="$W/gi2.gi" bs=2048 skip=$((2 * third)) status=none
  "$NEW/vellumix" -q --force --cso --level 9 -C "$W" "$W/mixed.iso"
  "$NEW/vellumix" -q --force --zso -C "$W" "$W/mixed.iso"
  "$G/dax_gen" "$W/d.dax" "$SIZE_MIB" "$W/d-ref.iso"
  "$G/uif_gen" "$W/u.uif" "$ARCHIVE_MIB" "$W/u-ref.iso"
  "$G/daa_gen" "$W/a" "$ARCHIVE_MIB" "$W/a-ref.iso"
  "$G/daa110_gen" "$W/b.daa" "$W/b-ref.iso" "$LZMA_MIB"
  "$G/dmg_gen" "$W/m.dmg" "$ARCHIVE_MIB" zlib "$W/m-ref.iso"
  "$G/dmg_gen" "$W/l.dmg" "$ARCHIVE_MIB" lzfse "$W/l-ref.iso"
  "$G/mkimage" mixed "$W/c-ref.iso" $((ARCHIVE_MIB << 20))
  "$G/chd_gen" "$W/c-ref.iso" "$W/cz.chd" zlib
  "$G/chd_gen" "$W/c-ref.iso" "$W/cx.chd" lzma
  "$G/chd_gen" --zeros $((ZERO_MIB << 20)) "$W/zeros.chd"
  "$G/ecm_gen" "$W/e1.bin.ecm" "$W/e1-ref.iso" "$SIZE_MIB" mode1
  "$G/ecm_gen" "$W/e2.bin.ecm" "$W/e2-ref.iso" "$SIZE_MIB" mode2
  touch "$W/ab.done"
fi

# The conversions: NAME|OUTPUT|REFERENCE|ARGS... (the output is removed
# before each run; REFERENCE "-" for none, "zeros:BYTES" for zeros).
cases=(
  "BIN (raw Mode 1) -> ISO|$W/o.iso|$W/sect-ref.iso|-o $W/o.iso $W/sect.bin"
  "GI, 3 parts -> ISO|$W/o.iso|$W/mixed.iso|-o $W/o.iso $W/gi.gi"
  "ISO -> CSO level 6, 1 thr|$W/w.cso|-|--cso --level 6 --threads 1 -C $W/out $W/mixed.iso"
  "ISO -> CSO level 9, $cores thr|$W/w.cso|-|--cso --level 9 --threads $cores -C $W/out $W/mixed.iso"
  "ISO -> ZSO, $cores thr|$W/w.zso|-|--zso --threads $cores -C $W/out $W/mixed.iso"
  "ZSO -> ISO, $cores thr|$W/o.iso|$W/mixed.iso|--threads $cores -o $W/o.iso $W/mixed.zso"
)
for n in 1 "$cores"; do
  cases+=(
    "CSO -> ISO, $n thr|$W/o.iso|$W/mixed.iso|--threads $n -o $W/o.iso $W/mixed.cso"
    "DAX -> ISO, $n thr|$W/o.iso|$W/d-ref.iso|--threads $n -o $W/o.iso $W/d.dax"
    "UIF, zlib blocks -> ISO, $n thr|$W/o.iso|$W/u-ref.iso|--threads $n -o $W/o.iso $W/u.uif"
    "DAA, 3 volumes -> ISO, $n thr|$W/o.iso|$W/a-ref.iso|--threads $n -o $W/o.iso $W/a001.daa"
    "DAA 0x110 LZMA -> ISO, $n thr|$W/o.iso|$W/b-ref.iso|--threads $n -o $W/o.iso $W/b.daa"
    "DMG, 1 MiB zlib chunks, $n thr|$W/o.iso|$W/m-ref.iso|--threads $n -o $W/o.iso $W/m.dmg"
    "DMG, 1 MiB LZFSE chunks, $n thr|$W/o.iso|$W/l-ref.iso|--threads $n -o $W/o.iso $W/l.dmg"
    "CHD DVD, zlib hunks, $n thr|$W/o.iso|$W/c-ref.iso|--threads $n -o $W/o.iso $W/cz.chd"
    "CHD DVD, lzma hunks, $n thr|$W/o.iso|$W/c-ref.iso|--threads $n -o $W/o.iso $W/cx.chd"
  )
done
cases+=(
  "ECM of Mode 1 BIN -> ISO|$W/o.iso|$W/e1-ref.iso|-o $W/o.iso $W/e1.bin.ecm"
  "ECM of Mode 2 BIN -> ISO|$W/o.iso|$W/e2-ref.iso|-o $W/o.iso $W/e2.bin.ecm"
  "ECM of Mode 2 BIN, --info|-|-|--info $W/e2.bin.ecm"
  "CHD of zeros -> ISO|$W/o.iso|zeros:$((ZERO_MIB << 20))|-o $W/o.iso $W/zeros.chd"
)
mkdir -p "$W/out"

# check OUTPUT REFERENCE: the output is the reference's bytes.
check() {
  case $2 in
    -) ;;
    zeros:*) cmp -n "${2#zeros:}" "$1" /dev/zero && [ "$(bench_size "$1")" = "${2#zeros:}" ] ;;
    *) cmp "$1" "$2" ;;
  esac
}

# once PROGRAM OUTPUT ARGS...: one run, "seconds peak-KiB" on stdout.
once() {
  local program=$1 output=$2 out
  shift 2
  [ "$output" = - ] || rm -f "$output"
  rm -f "$W/out"/*
  sync
  out=$( { /usr/bin/time -f "%x %e %M" "$program" -q "$@" > /dev/null; } 2>&1 | tail -1)
  [ "${out%% *}" = 0 ] || { echo "$program $* failed: $out" >&2; return 1; }
  echo "${out#* }"
}

echo "| Conversion                      |  Old best | Old median |  New best | New median | New / old | Old RSS | New RSS |"
echo "|---------------------------------|-----------|------------|-----------|------------|-----------|---------|---------|"
for c in "${cases[@]}"; do
  IFS='|' read -r name output ref args <<< "$c"
  [[ $name =~ $AB_ONLY ]] || continue
  read -ra argv <<< "$args"
  # Where a CSO or ZSO pass writes: the input's name in out/.
  case $output in *.cso | *.zso) output=$W/out/mixed.${output##*.} ;; esac
  declare -A times=() mems=()
  for ((r = 0; r < AB_ROUNDS; r++)); do
    if ((r % 2 == 0)); then order="old new"; else order="new old"; fi
    for side in $order; do
      if [ "$side" = old ]; then program=$OLD/vellumix; else program=$NEW/vellumix; fi
      result=$(once "$program" "$output" "${argv[@]}") || exit 1
      read -r t m <<< "$result"
      [ "$r" = 0 ] && { check "$output" "$ref" || { echo "$name: $side's output differs" >&2; exit 1; }; }
      times[$side]+="$t "
      mems[$side]+="$m "
    done
  done
  [ "$output" = - ] || rm -f "$output"
  rm -f "$W/out"/*
  # best, median and the RSS of the best run, per side
  stats() { paste <(tr ' ' '\n' <<< "${times[$1]}") <(tr ' ' '\n' <<< "${mems[$1]}") | awk 'NF == 2' | sort -n |
    awk '{ t[NR] = $1; m[NR] = $2 } END { printf "%s %s %s\n", t[1], t[int((NR + 1) / 2)], m[1] }'; }
  read -r ob om orss < <(stats old)
  read -r nb nm nrss < <(stats new)
  awk -v n="$name" -v ob="$ob" -v om="$om" -v nb="$nb" -v nm="$nm" -v orss="$orss" -v nrss="$nrss" 'BEGIN {
    printf "| %-31s | %7.2f s | %8.2f s | %7.2f s | %8.2f s | %9.2f | %3.0f MiB | %3.0f MiB |\n",
      n, ob, om, nb, nm, (ob > 0 ? nb / ob : 0), orss / 1024, nrss / 1024 }'
  unset times mems
done
echo
echo "Machine: $cores cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo); load $(cut -d' ' -f1-3 /proc/loadavg) at the end; $AB_ROUNDS rounds; $(date -u '+%Y-%m-%d %H:%M UTC')"
[ "${AB_KEEP:-1}" = 1 ] || rm -rf "$W"
