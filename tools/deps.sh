#!/usr/bin/env bash
# deps.sh: the folder dependencies of src/, read from the #include "..."
# lines, with the number of lines behind each arrow; fails on an arrow up
# the layers, an arrow between two folders of one layer that is not listed
# below, or a cycle.
#
# The layers, bottom up (a folder may include its own layer's folder and
# every layer below it):
#   platform <- core <- codec, cdrom <- pipeline <- formats/<family>
#   <- registry (the table, src/formats/registry.cpp) <- engine <- cli, app
# Files directly in src/formats/ are the registry; tests, fuzz and bench
# sit above everything and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

# Arrows between folders of one layer that are allowed for now, one
# "from -> to" a line, each with the reason it remains.
allowed=(
)

# Every "folder -> folder" arrow, once per include line.
arrows() {
  find src -name '*.cpp' -o -name '*.h' | LC_ALL=C sort | while read -r file; do
    from=$(dirname "${file#src/}")
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file" | while read -r header; do
      to=$(dirname "$header")
      [ "$from" = formats ] && from=registry
      [ "$to" = formats ] && to=registry
      [ "$from" != "$to" ] && echo "$from -> $to"
    done
  done
}

rank() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    codec | cdrom) echo 2 ;;
    pipeline) echo 3 ;;
    formats/*) echo 4 ;;
    registry) echo 5 ;;
    engine) echo 6 ;;
    cli | app) echo 7 ;;
    *) echo unknown ;;
  esac
}

status=0
listing=$(arrows | LC_ALL=C sort | uniq -c | awk '{print $2, $3, $4, "(" $1 ")"}')
echo "$listing"
while read -r from _ to _; do
  [ -n "$from" ] || continue
  rf=$(rank "$from")
  rt=$(rank "$to")
  if [ "$rf" = unknown ] || [ "$rt" = unknown ]; then
    echo "deps: $from -> $to: a folder of no layer (add it to tools/deps.sh)"
    status=1
  elif [ "$rt" -gt "$rf" ]; then
    echo "deps: $from -> $to: an arrow up the layers"
    status=1
  elif [ "$rt" -eq "$rf" ]; then
    listed=false
    for a in "${allowed[@]}"; do [ "$a" = "$from -> $to" ] && listed=true; done
    if $listed; then
      echo "deps: $from -> $to: within one layer (allowed for now)"
    else
      echo "deps: $from -> $to: an arrow within one layer"
      status=1
    fi
  fi
done <<< "$listing"

# A cycle, whatever the layers say: take away every folder that includes
# no folder left, until none can be; the folders that remain are on a cycle
# or lead into one.
left=$(echo "$listing" | awk '{print $1, $3}' | awk '
  { edges[NR] = $0; from[NR] = $1; to[NR] = $2; nodes[$1]; nodes[$2] }
  END {
    do {
      removed = 0
      for (n in nodes) {
        out = 0
        for (e in edges) if (from[e] == n && (to[e] in nodes)) { out = 1; break }
        if (!out) { delete nodes[n]; removed = 1 }
      }
    } while (removed)
    for (n in nodes) print n
  }' | LC_ALL=C sort | tr '\n' ' ')
if [ -n "$left" ]; then
  echo "deps: a cycle among: $left"
  status=1
fi
[ $status -eq 0 ] && echo "deps: no cycle and no arrow up"
exit $status
