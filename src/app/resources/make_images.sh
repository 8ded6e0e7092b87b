#!/bin/sh
# Draws the window banner (vellumix.png) and the program icon
# (vellumix-icon.png) with ImageMagick. The pictures are kept in the
# repository; run this again only to change them.
set -eu
cd "$(dirname "$0")"
FONT=DejaVu-Sans-Bold
FONT_PLAIN=DejaVu-Sans

# A disc: silver face, a darker ring of data, the hole in the middle.
disc() {  # size output
  s=$1; c=$((s / 2)); r=$((s / 2 - 2))
  convert -size "${s}x${s}" xc:none \
    -fill '#c8d0dc' -stroke '#5a6a80' -strokewidth 2 -draw "circle $c,$c $c,$((c - r))" \
    -fill none -stroke '#8fa3bf' -strokewidth $((s / 10)) -draw "circle $c,$c $c,$((c - r * 2 / 3))" \
    -fill '#f4f6fa' -stroke '#5a6a80' -strokewidth 2 -draw "circle $c,$c $c,$((c - r / 4))" \
    -fill none -stroke '#ffffff' -strokewidth 2 -draw "arc $((c - r + 6)),$((c - r + 6)) $((c + r - 6)),$((c + r - 6)) 200,250" \
    "$2"
}

disc 60 /tmp/vellumix-disc.png
convert -size 420x76 gradient:'#1d3557'-'#2a6f97' -rotate 270 -resize 420x76! \
  /tmp/vellumix-disc.png -geometry +14+8 -composite \
  -font "$FONT" -pointsize 34 -fill '#f1faee' -annotate +88+42 'Vellumix' \
  -font "$FONT_PLAIN" -pointsize 13 -fill '#a8dadc' -annotate +90+63 'disc images to ISO and CSO' \
  -font "$FONT_PLAIN" -pointsize 12 -fill '#a8dadc' -gravity NorthEast -annotate +12+10 '1.11' \
  -strip -depth 8 vellumix.png

disc 64 vellumix-icon.png
convert vellumix-icon.png -strip -depth 8 vellumix-icon.png
rm -f /tmp/vellumix-disc.png
